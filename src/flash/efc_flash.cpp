/*
 * Runs the EFC, whose status register shows lock, security and GPNVM bits directly, so queries
 * here are plain register reads without a command. Settings are changed by commands through
 * CommandFlash, while erasing before programming is a mode bit held in the chip. Pages are written
 * with the word-copy program but read straight from the flash addresses. Both planes are kept in
 * the same mode, with plane 0 as the source when the mode changes.
 */
#include "flash/efc_flash.h"

#include "flash/samba.h"

namespace {

// Fixed addresses, so the constructor takes no register base; the second set belongs to plane 1.
constexpr std::uint32_t FMR0 = 0xFFFFFF60, FCR0 = 0xFFFFFF64, FSR0 = 0xFFFFFF68;
constexpr std::uint32_t FMR1 = 0xFFFFFF70, FCR1 = 0xFFFFFF74, FSR1 = 0xFFFFFF78;

constexpr std::uint32_t FMR_NEBP = 1u << 7;  // no erase before programming
constexpr std::uint32_t FSR_SECURITY = 1u << 4;
constexpr std::uint32_t FSR_GPNVM0 = 1u << 8;
constexpr std::uint32_t FSR_GPNVM1 = 1u << 9;
constexpr std::uint32_t FSR_GPNVM2 = 1u << 10;
// The upper half of the status register has one bit per lock region of the plane, which leaves
// room for 16 regions.
constexpr std::uint32_t FSR_LOCKS = 0xFFFF0000u;
constexpr int lockBitShift = 16;

constexpr std::uint8_t CMD_SSB = 0x0F;

// CommandFlash holds a reference to this table, so it must last as long as the flash objects.
constexpr CommandFlash::Commands kCommands = {
    .writePage = 0x01,
    .eraseAll = 0x08,
    .setLockBit = 0x02,
    .clearLockBit = 0x04,
    .setGpnvmBit = 0x0B,
    .clearGpnvmBit = 0x0D,
};

constexpr CommandFlash::Registers kRegisters = {{FCR0, FCR1}, {FSR0, FSR1}};

}  // namespace

// Clears the no-erase bit, so pages are erased before programming until eraseAuto(false). The
// other mode bits keep the values that plane 0 had.
EfcFlash::EfcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                   std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                   std::uint32_t lock_regions, std::uint32_t applet_address,
                   std::uint32_t stack_address, bool can_boot_flash)
    : CommandFlash(samba, name, flash_address, pages, page_size, planes, lock_regions,
                   applet_address, stack_address, kRegisters, kCommands),
      bootFlashCapable(can_boot_flash) {
  waitFSR();
  writeModeRegisters(samba.readWord(FMR0) & ~FMR_NEBP);
}

std::uint32_t EfcFlash::readFSR0() { return readFSR(0); }
std::uint32_t EfcFlash::readFSR1() { return readFSR(1); }

// Both planes get the same value, which replaces whatever mode plane 1 had. The wait between the
// writes lets both controllers become ready first.
void EfcFlash::writeModeRegisters(std::uint32_t value) {
  samba.writeWord(FMR0, value);
  if (planeCount == 2) {
    waitFSR();
    samba.writeWord(FMR1, value);
  }
}

// The bit is inverted: enabling the erase clears FMR_NEBP. Reading the register first preserves
// the remaining mode bits.
void EfcFlash::eraseAuto(bool enable) {
  waitFSR();
  const std::uint32_t fmr = samba.readWord(FMR0);
  writeModeRegisters(enable ? fmr & ~FMR_NEBP : fmr | FMR_NEBP);
}

bool EfcFlash::isLocked() {
  if (readFSR0() & FSR_LOCKS) return true;
  return planeCount == 2 && (readFSR1() & FSR_LOCKS) != 0;
}

// On a chip with 32 regions and two planes, region 20 is index 4 of plane 1, which is bit 20 of
// that plane's status.
bool EfcFlash::getLockRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  const OnPlane target = regionOnPlane(region);
  return (readFSR(target.plane) & (1u << (lockBitShift + target.index))) != 0;
}

bool EfcFlash::getSecurity() { return (readFSR0() & FSR_SECURITY) != 0; }

// Security has its own command here, not a GPNVM bit.
void EfcFlash::setSecurity() {
  waitFSR();
  writeFCR0(CMD_SSB, 0);
}

bool EfcFlash::getBod() { return (readFSR0() & FSR_GPNVM0) != 0; }
void EfcFlash::setBod(bool enable) { writeGpnvmBit(0, enable); }
bool EfcFlash::canBod() { return true; }

bool EfcFlash::getBor() { return (readFSR0() & FSR_GPNVM1) != 0; }
void EfcFlash::setBor(bool enable) { writeGpnvmBit(1, enable); }
bool EfcFlash::canBor() { return true; }

bool EfcFlash::getBootFlash() { return bootFlashCapable && (readFSR0() & FSR_GPNVM2) != 0; }

// Silently does nothing on chips without the boot bit; canBootFlash tells callers beforehand.
void EfcFlash::setBootFlash(bool enable) {
  if (bootFlashCapable) writeGpnvmBit(2, enable);
}

bool EfcFlash::canBootFlash() { return bootFlashCapable; }

// One command serves both modes, since FMR_NEBP decides whether the page is erased first.
void EfcFlash::writePage(std::uint32_t page) { programPage(page, commands.writePage, false); }

void EfcFlash::readPage(std::uint32_t page, std::uint8_t* buffer) {
  if (page >= pageCount) throw FlashPageError();
  waitFSR();
  samba.read(flashAddress + page * pageBytes, buffer, static_cast<std::int32_t>(pageBytes));
}

// The count is compared with the pages left, as first + count could overflow. With 1024 pages,
// first 1000 and count 24 pass, count 25 throws. A first page equal to pageCount throws even for
// count 0.
void EfcFlash::readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  if (first >= pageCount || count > pageCount - first) throw FlashPageError();
  waitFSR();
  samba.read(flashAddress + first * pageBytes, buffer, static_cast<std::int32_t>(count * pageBytes));
}
