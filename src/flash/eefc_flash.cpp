#include "flash/eefc_flash.h"

#include <chrono>
#include <thread>

#include "flash/samba.h"

namespace {

constexpr std::uint32_t FMR = 0x00, FCR = 0x04, FSR = 0x08, FRR = 0x0C;
constexpr std::uint32_t planeOffset = 0x200;

constexpr std::uint32_t FSR_FRDY = 1u << 0;
constexpr std::uint32_t FSR_FLOCKE = 1u << 2;
constexpr std::uint32_t sixWaitStates = 0x600;

constexpr std::uint8_t CMD_WP = 0x01;
constexpr std::uint8_t CMD_EWP = 0x03;
constexpr std::uint8_t CMD_EA = 0x05;
constexpr std::uint8_t CMD_SLB = 0x08;
constexpr std::uint8_t CMD_CLB = 0x09;
constexpr std::uint8_t CMD_GLB = 0x0A;
constexpr std::uint8_t CMD_SGPB = 0x0B;
constexpr std::uint8_t CMD_CGPB = 0x0C;
constexpr std::uint8_t CMD_GGPB = 0x0D;

constexpr int readyPolls = 500;

std::uint32_t commandWord(std::uint8_t command, std::uint32_t argument) {
  return 0x5A000000u + argument * 256u + command;
}

}  // namespace

EefcFlash::EefcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                     std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                     std::uint32_t lock_regions, std::uint32_t applet_address,
                     std::uint32_t stack_address, std::uint32_t eefc_registers, bool can_brownout)
    : Flash(samba, name, flash_address, pages, page_size, planes, lock_regions, applet_address,
            stack_address),
      eefcRegisters(eefc_registers),
      canBrownout(can_brownout),
      eraseBeforeWrite(true) {
  samba.writeWord(eefcRegisters + FMR, sixWaitStates);
  if (planeCount == 2) samba.writeWord(eefcRegisters + planeOffset + FMR, sixWaitStates);
}

std::uint32_t EefcFlash::readFRR0() { return samba.readWord(eefcRegisters + FRR); }
std::uint32_t EefcFlash::readFRR1() { return samba.readWord(eefcRegisters + planeOffset + FRR); }

void EefcFlash::writeFCR0(std::uint8_t command, std::uint32_t argument) {
  samba.writeWord(eefcRegisters + FCR, commandWord(command, argument));
}

void EefcFlash::writeFCR1(std::uint8_t command, std::uint32_t argument) {
  samba.writeWord(eefcRegisters + planeOffset + FCR, commandWord(command, argument));
}

void EefcFlash::waitFSR() {
  for (int poll = 1;; ++poll) {
    const std::uint32_t fsr0 = samba.readWord(eefcRegisters + FSR);
    if (fsr0 & FSR_FLOCKE) throw FlashLockError();
    bool ready = (fsr0 & FSR_FRDY) != 0;
    if (planeCount == 2) {
      const std::uint32_t fsr1 = samba.readWord(eefcRegisters + planeOffset + FSR);
      if (fsr1 & FSR_FLOCKE) throw FlashLockError();
      ready = ready && (fsr1 & FSR_FRDY) != 0;
    }
    if (ready) return;
    if (poll == readyPolls) throw FlashCmdError();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::uint32_t EefcFlash::lockWords(bool upperPlane, std::uint32_t words) {
  // The controller hands out the lock bits 32 at a time, one word per read
  // of the result register; their OR tells whether any region is locked.
  std::uint32_t any = 0;
  for (std::uint32_t i = 0; i < words; ++i) any |= upperPlane ? readFRR1() : readFRR0();
  return any;
}

bool EefcFlash::isLocked() {
  const std::uint32_t regionsPerPlane = lockRegionCount / planeCount;
  const std::uint32_t words = (regionsPerPlane + 31) / 32;
  waitFSR();
  writeFCR0(CMD_GLB, 0);
  waitFSR();
  if (lockWords(false, words) != 0) return true;
  if (planeCount == 2) {
    writeFCR1(CMD_GLB, 0);
    waitFSR();
    if (lockWords(true, words) != 0) return true;
  }
  return false;
}

bool EefcFlash::getLockRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  const std::uint32_t half = lockRegionCount / 2;
  const bool upper = planeCount == 2 && region >= half;
  if (upper) region -= half;
  waitFSR();
  if (upper)
    writeFCR1(CMD_GLB, 0);
  else
    writeFCR0(CMD_GLB, 0);
  waitFSR();
  // Regions from 32 on are in the following result words.
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i <= region / 32; ++i) word = upper ? readFRR1() : readFRR0();
  return (word & (1u << (region % 32))) != 0;
}

void EefcFlash::setLockRegion(std::uint32_t region, bool enable) {
  if (region >= lockRegionCount) throw FlashRegionError();
  if (getLockRegion(region) == enable) return;
  waitFSR();
  const std::uint8_t command = enable ? CMD_SLB : CMD_CLB;
  const std::uint32_t half = lockRegionCount / 2;
  if (planeCount == 2 && region >= half)
    writeFCR1(command, (region - half) * pageCount / lockRegionCount);
  else
    writeFCR0(command, region * pageCount / lockRegionCount);
}

std::uint32_t EefcFlash::readGpnvm() {
  waitFSR();
  writeFCR0(CMD_GGPB, 0);
  waitFSR();
  return readFRR0();
}

bool EefcFlash::getSecurity() { return (readGpnvm() & (1u << 0)) != 0; }

void EefcFlash::setSecurity() {
  waitFSR();
  writeFCR0(CMD_SGPB, 0);
}

bool EefcFlash::getBod() { return canBrownout && (readGpnvm() & (1u << 1)) != 0; }

void EefcFlash::setBod(bool enable) {
  if (!canBrownout) return;
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, 1);
}

bool EefcFlash::canBod() { return canBrownout; }

bool EefcFlash::getBor() { return canBrownout && (readGpnvm() & (1u << 2)) != 0; }

void EefcFlash::setBor(bool enable) {
  if (!canBrownout) return;
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, 2);
}

bool EefcFlash::canBor() { return canBrownout; }

bool EefcFlash::getBootFlash() { return (readGpnvm() & (1u << (canBrownout ? 3 : 1))) != 0; }

void EefcFlash::setBootFlash(bool enable) {
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, canBrownout ? 3 : 1);
  waitFSR();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool EefcFlash::canBootFlash() { return true; }

void EefcFlash::eraseAll() {
  waitFSR();
  writeFCR0(CMD_EA, 0);
  if (planeCount == 2) {
    waitFSR();
    writeFCR1(CMD_EA, 0);
  }
}

void EefcFlash::eraseAuto(bool enable) { eraseBeforeWrite = enable; }

void EefcFlash::writePage(std::uint32_t page) {
  if (page >= pageCount) throw FlashPageError();
  wordCopy.setDstAddr(flashAddress + page * pageBytes);
  wordCopy.setSrcAddr(currentPageBuffer());
  flipPageBuffer();
  waitFSR();
  wordCopy.runv();
  const std::uint8_t command = eraseBeforeWrite ? CMD_EWP : CMD_WP;
  const std::uint32_t half = pageCount / 2;
  if (planeCount == 2 && page >= half)
    writeFCR1(command, page - half);
  else
    writeFCR0(command, page);
}

bool EefcFlash::writeBuffer(std::uint32_t dst_offset, std::uint32_t size) {
  if (!Flash::writeBuffer(dst_offset, size)) return false;
  // The monitor programmed the pages; a locked one shows as the lock error.
  waitFSR();
  return true;
}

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
