#include "flash/nvm_flash.h"

#include <chrono>

#include "flash/samba.h"
#include "timing/deadline.h"

namespace {

// NVMCTRL register offsets.
constexpr std::uint32_t CTRLA = 0x00;
constexpr std::uint32_t CTRLB = 0x04;
constexpr std::uint32_t INTFLAG = 0x14;
constexpr std::uint32_t STATUS = 0x18;
constexpr std::uint32_t ADDR = 0x1C;
constexpr std::uint32_t LOCK = 0x20;

constexpr std::uint32_t CTRLB_MANW = 1u << 7;
constexpr std::uint32_t STATUS_PROGE = 1u << 2;  // programming error (bad command or key)
constexpr std::uint32_t STATUS_LOCKE = 1u << 3;  // the address lies in a locked region
constexpr std::uint32_t STATUS_NVME = 1u << 4;   // the controller refused the operation
constexpr std::uint32_t STATUS_SB = 1u << 8;

// CTRLA commands with their execution key.
constexpr std::uint32_t CMD_ER = 0xA502;
constexpr std::uint32_t CMD_WP = 0xA504;
constexpr std::uint32_t CMD_LR = 0xA540;
constexpr std::uint32_t CMD_UR = 0xA541;
constexpr std::uint32_t CMD_PBC = 0xA544;
constexpr std::uint32_t CMD_SSB = 0xA545;

constexpr std::uint32_t BOD33 = 0x40000834;
constexpr std::uint32_t BOD33_ENABLE = 1u << 1;
constexpr std::uint32_t BOD33_ACTION_RESET = 1u << 3;
constexpr std::uint32_t BOD33_ACTION = 3u << 3;

constexpr std::uint32_t bootLoaderBytes = 0x2000;
constexpr std::uint32_t pagesPerRow = 4;

}  // namespace

NvmFlash::NvmFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                   std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                   std::uint32_t lock_regions, std::uint32_t applet_address,
                   std::uint32_t stack_address, std::uint32_t nvm_registers, bool can_brownout)
    : Flash(samba, name, flash_address, pages, page_size, planes, lock_regions, applet_address,
            stack_address),
      nvmRegisters(nvm_registers),
      canBrownout(can_brownout) {}

std::uint32_t NvmFlash::numPages() { return pageCount - bootLoaderBytes / pageBytes; }

bool NvmFlash::nvmIsReady() { return (samba.readByte(nvmRegisters + INTFLAG) & 0x1) != 0; }

void NvmFlash::waitReady() {
  // Each poll is a monitor round trip, so this loop sleeps in the serial
  // layer. A controller that stays busy for the whole time and for a few
  // polls (a slow link alone must not count as stuck) is given up on.
  constexpr int minimumPolls = 10;
  const auto deadline = sorvanta_comm::Deadline::after_ms(readyTimeoutMs);
  for (int polls = 1; !nvmIsReady(); ++polls) {
    if (polls >= minimumPolls && deadline.passed()) throw FlashCmdError();
  }
}

void NvmFlash::executeNvmCommand(std::uint32_t command) {
  waitReady();
  samba.writeWord(nvmRegisters + CTRLA, command);
  waitReady();
}

std::uint32_t NvmFlash::clearErrors() {
  const std::uint32_t status = samba.readWord(nvmRegisters + STATUS);
  samba.writeWord(nvmRegisters + STATUS, (status & 0xFFFC) | 0xFFEB);
  return status;
}

void NvmFlash::throwOnErrors(std::uint32_t status) {
  // A locked region refuses erasing and programming and says so only here;
  // without this check the board would be left with an unprogrammed range
  // that only a verification finds.
  if (status & STATUS_LOCKE) throw FlashLockError();
  if (status & (STATUS_PROGE | STATUS_NVME)) throw FlashCmdError();
}

void NvmFlash::checkErrors() { throwOnErrors(samba.readWord(nvmRegisters + STATUS)); }

std::uint32_t NvmFlash::getAddressByRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  return (flashAddress + region * (pageBytes * pageCount / lockRegionCount)) / 2;
}

void NvmFlash::eraseAll() {
  if (samba.fastChipErase()) {
    clearErrors();
    samba.chipErase(flashAddress);
    checkErrors();
    return;
  }
  // Rows are absolute: the first one erased is the first behind the boot
  // loader. Clearing the errors before a row reads those of the row before.
  const std::uint32_t first = bootLoaderBytes / pageBytes / pagesPerRow;
  for (std::uint32_t row = first; row < pageCount / pagesPerRow; ++row) {
    samba.checkInterruption();
    waitReady();
    const std::uint32_t status = clearErrors();
    if (row != first) throwOnErrors(status);
    samba.writeWord(nvmRegisters + ADDR, row * pageBytes * pagesPerRow / 2);
    executeNvmCommand(CMD_ER);
  }
  checkErrors();
}

void NvmFlash::eraseAuto(bool) {}

bool NvmFlash::isLocked() { return getLockRegion(0); }

bool NvmFlash::getLockRegion(std::uint32_t region) {
  if (region >= lockRegionCount) throw FlashRegionError();
  return (samba.readWord(nvmRegisters + LOCK) & (1u << region)) == 0;
}

void NvmFlash::setLockRegion(std::uint32_t region, bool enable) {
  if (region >= lockRegionCount) throw FlashRegionError();
  if (getLockRegion(region) == enable) return;
  samba.writeWord(nvmRegisters + ADDR, getAddressByRegion(region));
  executeNvmCommand(enable ? CMD_LR : CMD_UR);
}

bool NvmFlash::getSecurity() { return (samba.readWord(nvmRegisters + STATUS) & STATUS_SB) != 0; }

void NvmFlash::setSecurity() {
  if (getSecurity()) return;
  executeNvmCommand(CMD_SSB);
  if (!getSecurity()) throw NvmFlashCmdError("Error when setting security bit");
}

bool NvmFlash::getBod() { return (samba.readWord(BOD33) & BOD33_ENABLE) != 0; }

void NvmFlash::setBod(bool enable) {
  std::uint32_t value = samba.readWord(BOD33) & ~BOD33_ENABLE;
  if (enable) value |= BOD33_ENABLE;
  samba.writeWord(BOD33, value);
}

bool NvmFlash::canBod() { return canBrownout; }

bool NvmFlash::getBor() { return (samba.readWord(BOD33) & BOD33_ACTION_RESET) != 0; }

void NvmFlash::setBor(bool enable) {
  const std::uint32_t value = samba.readWord(BOD33);
  samba.writeWord(BOD33, enable ? value | BOD33_ACTION_RESET : value & ~BOD33_ACTION);
}

bool NvmFlash::canBor() { return canBrownout; }

// The chip always starts from flash, behind its boot loader: the controller
// reports the bit set (the information text shows it) and ignores
// writes to it. Whether a chip offers the setting is the chip table's
// capability, which the board tool reads.
bool NvmFlash::getBootFlash() { return true; }

void NvmFlash::setBootFlash(bool) {}

bool NvmFlash::canBootFlash() { return true; }

void NvmFlash::writePage(std::uint32_t page) {
  if (page >= numPages()) throw FlashPageError();

  executeNvmCommand(CMD_PBC);
  clearErrors();
  // Manual write: the copied words only fill the page buffer.
  const std::uint32_t ctrlb = samba.readWord(nvmRegisters + CTRLB);
  samba.writeWord(nvmRegisters + CTRLB, ctrlb | CTRLB_MANW);

  const std::uint32_t address = flashAddress + page * pageBytes;
  wordCopy.setDstAddr(address);
  wordCopy.setSrcAddr(currentPageBuffer());
  flipPageBuffer();
  waitReady();
  wordCopy.runv();
  waitReady();

  samba.writeWord(nvmRegisters + ADDR, address / 2);
  executeNvmCommand(CMD_WP);
  checkErrors();
}

bool NvmFlash::writeBuffer(std::uint32_t dst_offset, std::uint32_t size) {
  if (!samba.fastMultiPageWrite()) return false;
  clearErrors();
  Flash::writeBuffer(dst_offset, size);
  checkErrors();
  return true;
}

void NvmFlash::readPage(std::uint32_t page, std::uint8_t* buffer) {
  if (page >= numPages()) throw FlashPageError();
  samba.read(flashAddress + page * pageBytes, buffer, static_cast<std::int32_t>(pageBytes));
}

void NvmFlash::readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  if (first >= numPages() || count > numPages() - first) throw FlashPageError();
  samba.read(flashAddress + first * pageBytes, buffer, static_cast<std::int32_t>(count * pageBytes));
}
