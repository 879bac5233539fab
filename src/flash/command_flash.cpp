/*
 * Drives flash planes through command and status registers that are reached over the Samba link.
 * An operation waits for the planes to be ready, then writes its command and mostly returns while
 * the controller is still working. A lock error or a controller that stays busy therefore tends to
 * surface in the waitFSR of the next operation. Derived classes supply the register addresses and
 * command codes, and the geometry decides which plane a page or region belongs to.
 */
#include "flash/command_flash.h"

#include <chrono>
#include <thread>

#include "flash/samba.h"

namespace {

constexpr std::uint32_t FSR_FRDY = 1u << 0;
constexpr std::uint32_t FSR_LOCKE = 1u << 2;
constexpr int readyPolls = 500;

}  // namespace

// The register addresses are copied, but commands is kept as a reference, so the table passed in
// has to outlive the object.
CommandFlash::CommandFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
                           std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
                           std::uint32_t lock_regions, std::uint32_t applet_address,
                           std::uint32_t stack_address, const Registers& registers,
                           const Commands& commands)
    : Flash(samba, name, flash_address, pages, page_size, planes, lock_regions, applet_address,
            stack_address),
      commands(commands),
      registers(registers) {}

std::uint32_t CommandFlash::readFSR(int plane) { return samba.readWord(registers.status[plane]); }

// Doesn't wait, so callers run waitFSR first. Command 0x01 with argument 5 becomes 0x5A000501; an
// argument above 0xFFFF would spill into the key in the top byte.
void CommandFlash::writeCommand(int plane, std::uint8_t command, std::uint32_t argument) {
  samba.writeWord(registers.command[plane], commandWord(command, argument));
}

void CommandFlash::writeFCR0(std::uint8_t command, std::uint32_t argument) {
  writeCommand(0, command, argument);
}

// Meant for two-plane chips: callers test planeCount first, because the second address is filled
// in for single-plane chips too.
void CommandFlash::writeFCR1(std::uint8_t command, std::uint32_t argument) {
  writeCommand(1, command, argument);
}

// Every round reads the planes in order, and a lock error throws at once, even while another plane
// is busy. The last failed poll throws without sleeping, so there are at most 499 pauses.
void CommandFlash::waitFSR() {
  for (int poll = 1;; ++poll) {
    bool ready = true;
    for (int plane = 0; plane < static_cast<int>(planeCount); ++plane) {
      const std::uint32_t fsr = readFSR(plane);
      if (fsr & FSR_LOCKE) throw FlashLockError();
      ready = ready && (fsr & FSR_FRDY) != 0;
    }
    if (ready) return;
    if (poll == readyPolls) throw FlashCmdError();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// With 2048 pages on two planes, page 1500 becomes page 476 of plane 1. Single-plane chips keep
// the number as it is.
CommandFlash::OnPlane CommandFlash::pageOnPlane(std::uint32_t page) const {
  const std::uint32_t half = pageCount / 2;
  if (planeCount == 2 && page >= half) return {1, page - half};
  return {0, page};
}

CommandFlash::OnPlane CommandFlash::regionOnPlane(std::uint32_t region) const {
  const std::uint32_t half = lockRegionCount / 2;
  if (planeCount == 2 && region >= half) return {1, region - half};
  return {0, region};
}

void CommandFlash::eraseAll() {
  waitFSR();
  writeFCR0(commands.eraseAll, 0);
  if (planeCount == 2) {
    // Each plane has its own controller, and erase-all clears only its own.
    waitFSR();
    writeFCR1(commands.eraseAll, 0);
  }
}

// Does nothing when the region already has the wanted state, which saves a command.
void CommandFlash::setLockRegion(std::uint32_t region, bool enable) {
  if (region >= lockRegionCount) throw FlashRegionError();
  if (getLockRegion(region) == enable) return;
  waitFSR();
  // The argument is the region's first page, counted on its plane.
  const OnPlane target = regionOnPlane(region);
  // Pages per region are the same on a plane as on the whole chip, so the totals can be used. With
  // 2048 pages and 32 regions, region 20 is index 4 on plane 1, and 4 * 2048 / 32 gives page 256
  // there.
  writeCommand(target.plane, enable ? commands.setLockBit : commands.clearLockBit,
               target.index * pageCount / lockRegionCount);
}

bool CommandFlash::writeBuffer(std::uint32_t dst_offset, std::uint32_t size) {
  if (!Flash::writeBuffer(dst_offset, size)) return false;
  waitFSR();
  return true;
}

// Returns before the bit is known to be written; a caller that depends on it has to wait again.
void CommandFlash::writeGpnvmBit(std::uint32_t bit, bool enable) {
  waitFSR();
  writeFCR0(enable ? commands.setGpnvmBit : commands.clearGpnvmBit, bit);
}

// The source address is taken before flipPageBuffer, so the copy uses the buffer that was current
// on entry. The wait precedes the copy because the copy itself writes to flash addresses, where
// the previous page's command may still be running. The copy takes the absolute address, the
// command the number within the plane.
void CommandFlash::programPage(std::uint32_t page, std::uint8_t command, bool asVector) {
  if (page >= pageCount) throw FlashPageError();
  wordCopy.setDstAddr(flashAddress + page * pageBytes);
  wordCopy.setSrcAddr(currentPageBuffer());
  flipPageBuffer();
  waitFSR();
  if (asVector)
    wordCopy.runv();
  else
    wordCopy.run();
  const OnPlane target = pageOnPlane(page);
  writeCommand(target.plane, command, target.index);
}
