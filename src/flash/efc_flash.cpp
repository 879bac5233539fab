#include "flash/efc_flash.h"

#include <chrono>
#include <thread>

#include "flash/samba.h"

namespace {

constexpr std::uint32_t FMR0 = 0xFFFFFF60, FCR0 = 0xFFFFFF64, FSR0 = 0xFFFFFF68;
constexpr std::uint32_t FMR1 = 0xFFFFFF70, FCR1 = 0xFFFFFF74, FSR1 = 0xFFFFFF78;

constexpr std::uint32_t FMR_NEBP = 1u << 7;  // no erase before programming
constexpr std::uint32_t FSR_FRDY = 1u << 0;
constexpr std::uint32_t FSR_LOCKE = 1u << 2;
constexpr std::uint32_t FSR_SECURITY = 1u << 4;
constexpr std::uint32_t FSR_GPNVM0 = 1u << 8;
constexpr std::uint32_t FSR_GPNVM1 = 1u << 9;
constexpr std::uint32_t FSR_GPNVM2 = 1u << 10;
constexpr std::uint32_t FSR_LOCKS = 0xFFFF0000u;
constexpr int lockBitShift = 16;

constexpr std::uint8_t CMD_WP = 0x01;
constexpr std::uint8_t CMD_SLB = 0x02;
constexpr std::uint8_t CMD_CLB = 0x04;
constexpr std::uint8_t CMD_EA = 0x08;
constexpr std::uint8_t CMD_SGPB = 0x0B;
constexpr std::uint8_t CMD_CGPB = 0x0D;
constexpr std::uint8_t CMD_SSB = 0x0F;

constexpr int readyPolls = 500;

std::uint32_t commandWord(std::uint8_t command, std::uint32_t argument) {
  return 0x5A000000u + argument * 256u + command;
}

}  // namespace

EfcFlash::EfcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                   std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                   std::uint32_t lock_regions, std::uint32_t applet_address,
                   std::uint32_t stack_address, bool can_boot_flash)
    : Flash(samba, name, flash_address, pages, page_size, planes, lock_regions, applet_address,
            stack_address),
      bootFlashCapable(can_boot_flash) {
  waitFSR();
  writeModeRegisters(samba.readWord(FMR0) & ~FMR_NEBP);
}

std::uint32_t EfcFlash::readFSR0() { return samba.readWord(FSR0); }
std::uint32_t EfcFlash::readFSR1() { return samba.readWord(FSR1); }

void EfcFlash::writeFCR0(std::uint8_t command, std::uint32_t argument) {
  samba.writeWord(FCR0, commandWord(command, argument));
}

void EfcFlash::writeFCR1(std::uint8_t command, std::uint32_t argument) {
  samba.writeWord(FCR1, commandWord(command, argument));
}

void EfcFlash::waitFSR() {
  for (int poll = 1;; ++poll) {
    const std::uint32_t fsr0 = readFSR0();
    if (fsr0 & FSR_LOCKE) throw FlashLockError();
    bool ready = (fsr0 & FSR_FRDY) != 0;
    if (planeCount == 2) {
      const std::uint32_t fsr1 = readFSR1();
      if (fsr1 & FSR_LOCKE) throw FlashLockError();
      ready = ready && (fsr1 & FSR_FRDY) != 0;
    }
    if (ready) return;
    if (poll == readyPolls) throw FlashCmdError();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void EfcFlash::writeModeRegisters(std::uint32_t value) {
  samba.writeWord(FMR0, value);
  if (planeCount == 2) {
    waitFSR();
    samba.writeWord(FMR1, value);
  }
}

void EfcFlash::eraseAll() {
  waitFSR();
  writeFCR0(CMD_EA, 0);
  if (planeCount == 2) {
    // Each plane has its own controller, and erase-all clears only its own.
    waitFSR();
    writeFCR1(CMD_EA, 0);
  }
}

void EfcFlash::eraseAuto(bool enable) {
  waitFSR();
  const std::uint32_t fmr = samba.readWord(FMR0);
  writeModeRegisters(enable ? fmr & ~FMR_NEBP : fmr | FMR_NEBP);
}

bool EfcFlash::isLocked() {
  if (readFSR0() & FSR_LOCKS) return true;
  return planeCount == 2 && (readFSR1() & FSR_LOCKS) != 0;
}

bool EfcFlash::getLockRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  const std::uint32_t half = lockRegionCount / 2;
  if (planeCount == 1 || region < half) return (readFSR0() & (1u << (lockBitShift + region))) != 0;
  return (readFSR1() & (1u << (lockBitShift + region - half))) != 0;
}

void EfcFlash::setLockRegion(std::uint32_t region, bool enable) {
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

bool EfcFlash::getSecurity() { return (readFSR0() & FSR_SECURITY) != 0; }

void EfcFlash::setSecurity() {
  waitFSR();
  writeFCR0(CMD_SSB, 0);
}

bool EfcFlash::getBod() { return (readFSR0() & FSR_GPNVM0) != 0; }

void EfcFlash::setBod(bool enable) {
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, 0);
}

bool EfcFlash::canBod() { return true; }

bool EfcFlash::getBor() { return (readFSR0() & FSR_GPNVM1) != 0; }

void EfcFlash::setBor(bool enable) {
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, 1);
}

bool EfcFlash::canBor() { return true; }

bool EfcFlash::getBootFlash() { return bootFlashCapable && (readFSR0() & FSR_GPNVM2) != 0; }

void EfcFlash::setBootFlash(bool enable) {
  if (!bootFlashCapable) return;
  waitFSR();
  writeFCR0(enable ? CMD_SGPB : CMD_CGPB, 2);
}

bool EfcFlash::canBootFlash() { return bootFlashCapable; }

void EfcFlash::writePage(std::uint32_t page) {
  if (page >= pageCount) throw FlashPageError();
  wordCopy.setDstAddr(flashAddress + page * pageBytes);
  wordCopy.setSrcAddr(currentPageBuffer());
  flipPageBuffer();
  waitFSR();
  wordCopy.run();
  const std::uint32_t half = pageCount / 2;
  if (planeCount == 2 && page >= half)
    writeFCR1(CMD_WP, page - half);
  else
    writeFCR0(CMD_WP, page);
}

bool EfcFlash::writeBuffer(std::uint32_t dst_offset, std::uint32_t size) {
  if (!Flash::writeBuffer(dst_offset, size)) return false;
  // The monitor programmed the pages; a locked one shows as the lock error.
  waitFSR();
  return true;
}

void EfcFlash::readPage(std::uint32_t page, std::uint8_t* buffer) {
  if (page >= pageCount) throw FlashPageError();
  waitFSR();
  samba.read(flashAddress + page * pageBytes, buffer, static_cast<std::int32_t>(pageBytes));
}

void EfcFlash::readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  if (first >= pageCount || count > pageCount - first) throw FlashPageError();
  waitFSR();
  samba.read(flashAddress + first * pageBytes, buffer, static_cast<std::int32_t>(count * pageBytes));
}
