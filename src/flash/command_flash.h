// What the EFC and EEFC controllers share. Each flash plane has a command
// and a status register (two-plane chips have a second controller for the
// upper half of the flash); commands are keyed words, the status is polled
// with a bounded wait, and pages and lock regions of the upper half go to
// the second controller with plane-relative numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "flash/flash.h"

class CommandFlash : public Flash {
 public:
  // A controller's command codes for the operations both families have.
  struct Commands {
    std::uint8_t writePage;
    std::uint8_t eraseAll;
    std::uint8_t setLockBit;
    std::uint8_t clearLockBit;
    std::uint8_t setGpnvmBit;
    std::uint8_t clearGpnvmBit;
  };
  // Addresses of each plane's command and status registers.
  struct Registers {
    std::array<std::uint32_t, 2> command;
    std::array<std::uint32_t, 2> status;
  };

  void eraseAll() override;
  void setLockRegion(std::uint32_t region, bool enable) override;
  // The monitor programmed the pages; a locked one shows as the lock error.
  bool writeBuffer(std::uint32_t dst_offset, std::uint32_t size) override;

  void writeFCR0(std::uint8_t command, std::uint32_t argument);
  void writeFCR1(std::uint8_t command, std::uint32_t argument);
  // Up to 500 polls 100 us apart until every plane is ready: FlashLockError
  // when a plane reports a lock error, FlashCmdError when it stays busy.
  void waitFSR();

  // The command register word: key, argument and command code.
  static constexpr std::uint32_t commandWord(std::uint8_t command, std::uint32_t argument) {
    return 0x5A000000u + argument * 256u + command;
  }

 protected:
  CommandFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
               std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
               std::uint32_t lock_regions, std::uint32_t applet_address,
               std::uint32_t stack_address, const Registers& registers,
               const Commands& commands);

  // A page or lock region as its plane sees it.
  struct OnPlane {
    int plane;
    std::uint32_t index;
  };
  OnPlane pageOnPlane(std::uint32_t page) const;
  OnPlane regionOnPlane(std::uint32_t region) const;

  std::uint32_t readFSR(int plane);
  void writeCommand(int plane, std::uint8_t command, std::uint32_t argument);
  // waitFSR, then the set or clear GPNVM bit command on plane 0.
  void writeGpnvmBit(std::uint32_t bit, bool enable);
  // Copies the current page buffer into the page with the word-copy program
  // (started through the monitor's vector form when `asVector`), then gives
  // the page's plane `command`.
  void programPage(std::uint32_t page, std::uint8_t command, bool asVector);

  const Commands& commands;

 private:
  Registers registers;
};
