/*
 * Runs the EEFC through commands whose answers come back in a result register. Queries for lock
 * and GPNVM bits wait, give the command, wait again and then read that register, so no other
 * command may come between. Pages are written and read by the word-copy program in the chip's RAM,
 * with the waiting and plane selection of CommandFlash. Security, brown-out and boot settings are
 * all GPNVM bits, and whether the chip has brown-out control decides what bits 1 to 3 mean.
 */
#include "flash/eefc_flash.h"

#include <chrono>
#include <thread>

#include "flash/samba.h"

namespace {

constexpr std::uint32_t FMR = 0x00, FCR = 0x04, FSR = 0x08, FRR = 0x0C;
constexpr std::uint32_t planeOffset = 0x200;

// The value 6 in the wait state field, which starts at bit 8.
constexpr std::uint32_t sixWaitStates = 0x600;

constexpr std::uint8_t CMD_EWP = 0x03;
constexpr std::uint8_t CMD_GLB = 0x0A;
constexpr std::uint8_t CMD_GGPB = 0x0D;

// Has to be a lasting object, because CommandFlash keeps a reference to it.
constexpr CommandFlash::Commands kCommands = {
    .writePage = 0x01,
    .eraseAll = 0x05,
    .setLockBit = 0x08,
    .clearLockBit = 0x09,
    .setGpnvmBit = 0x0B,
    .clearGpnvmBit = 0x0C,
};

// For base 0x400E0800 the command registers are 0x400E0804 and 0x400E0A04, the status registers
// 0x400E0808 and 0x400E0A08.
CommandFlash::Registers registersAt(std::uint32_t base) {
  return {{base + FCR, base + planeOffset + FCR}, {base + FSR, base + planeOffset + FSR}};
}

}  // namespace

// Constructing the object already writes to the chip, so the link has to be up. The mode registers
// are written whole, not merged with their old value.
EefcFlash::EefcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                     std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                     std::uint32_t lock_regions, std::uint32_t applet_address,
                     std::uint32_t stack_address, std::uint32_t eefc_registers, bool can_brownout)
    : CommandFlash(samba, name, flash_address, pages, page_size, planes, lock_regions,
                   applet_address, stack_address, registersAt(eefc_registers), kCommands),
      eefcRegisters(eefc_registers),
      canBrownout(can_brownout),
      eraseBeforeWrite(true) {
  samba.writeWord(eefcRegisters + FMR, sixWaitStates);
  if (planeCount == 2) samba.writeWord(eefcRegisters + planeOffset + FMR, sixWaitStates);
}

std::uint32_t EefcFlash::readFRR(int plane) {
  return samba.readWord(eefcRegisters + (plane == 0 ? 0 : planeOffset) + FRR);
}

std::uint32_t EefcFlash::readFRR0() { return readFRR(0); }
std::uint32_t EefcFlash::readFRR1() { return readFRR(1); }

std::uint32_t EefcFlash::lockWords(int plane, std::uint32_t words) {
  // The controller hands out the lock bits 32 at a time, one word per read
  // of the result register; their OR tells whether any region is locked.
  std::uint32_t any = 0;
  for (std::uint32_t i = 0; i < words; ++i) any |= readFRR(plane);
  return any;
}

// The division rounds up to whole words: 128 regions on one plane take 4 words, 32 regions on two
// planes take 1 word each. Plane 1 is asked only when plane 0 has no lock.
bool EefcFlash::isLocked() {
  const std::uint32_t regionsPerPlane = lockRegionCount / planeCount;
  const std::uint32_t words = (regionsPerPlane + 31) / 32;
  waitFSR();
  writeFCR0(CMD_GLB, 0);
  waitFSR();
  if (lockWords(0, words) != 0) return true;
  if (planeCount == 2) {
    writeFCR1(CMD_GLB, 0);
    waitFSR();
    if (lockWords(1, words) != 0) return true;
  }
  return false;
}

// The words can't be addressed singly, so the earlier ones are read and dropped. For region 70 on
// a single plane the loop reads three words, and bit 6 of the last is the answer.
bool EefcFlash::getLockRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  const OnPlane target = regionOnPlane(region);
  waitFSR();
  writeCommand(target.plane, CMD_GLB, 0);
  waitFSR();
  // Regions from 32 on are in the following result words.
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i <= target.index / 32; ++i) word = readFRR(target.plane);
  return (word & (1u << (target.index % 32))) != 0;
}

// The first wait lets an earlier command finish, the second makes sure the result is there to
// read. Plane 0 holds the bits for the whole chip.
std::uint32_t EefcFlash::readGpnvm() {
  waitFSR();
  writeFCR0(CMD_GGPB, 0);
  waitFSR();
  return readFRR0();
}

bool EefcFlash::getSecurity() { return (readGpnvm() & (1u << 0)) != 0; }

void EefcFlash::setSecurity() { writeGpnvmBit(0, true); }

bool EefcFlash::getBod() { return canBrownout && (readGpnvm() & (1u << 1)) != 0; }

// The guard matters: without brown-out control, bit 1 is the boot bit, and writing it here would
// change where the chip starts.
void EefcFlash::setBod(bool enable) {
  if (canBrownout) writeGpnvmBit(1, enable);
}

bool EefcFlash::canBod() { return canBrownout; }

bool EefcFlash::getBor() { return canBrownout && (readGpnvm() & (1u << 2)) != 0; }

void EefcFlash::setBor(bool enable) {
  if (canBrownout) writeGpnvmBit(2, enable);
}

bool EefcFlash::canBor() { return canBrownout; }

// Chips with brown-out control keep their boot bit in GPNVM bit 3, the
// others in bit 1.
bool EefcFlash::getBootFlash() { return (readGpnvm() & (1u << (canBrownout ? 3 : 1))) != 0; }

// Unlike the other setters, this one returns only after the command has finished and a further 10
// ms have passed.
void EefcFlash::setBootFlash(bool enable) {
  writeGpnvmBit(canBrownout ? 3 : 1, enable);
  waitFSR();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool EefcFlash::canBootFlash() { return true; }

// Takes effect from the next writePage; nothing is sent to the chip.
void EefcFlash::eraseAuto(bool enable) { eraseBeforeWrite = enable; }

// CMD_EWP erases the page as part of writing it. The plain write command needs a page that is
// already erased, since programming can't turn 0 bits back into 1.
void EefcFlash::writePage(std::uint32_t page) {
  programPage(page, eraseBeforeWrite ? CMD_EWP : commands.writePage, true);
}

// Overwrites the current page buffer, so data loaded there for a write is lost. The caller's
// buffer has to hold pageBytes bytes.
void EefcFlash::readPage(std::uint32_t page, std::uint8_t* buffer) {
  if (page >= pageCount) throw FlashPageError();
  // Flash is read through the page buffer: the word-copy program moves the
  // page into RAM first.
  wordCopy.setDstAddr(currentPageBuffer());
  wordCopy.setSrcAddr(flashAddress + page * pageBytes);
  waitFSR();
  wordCopy.runv();
  samba.read(currentPageBuffer(), buffer, static_cast<std::int32_t>(pageBytes));
}
