// Flash controller of the AT91SAM7S/SE/X/XC chips (EFC); two-plane chips
// have a second controller for the upper half of the flash.
#pragma once

#include <cstdint>
#include <string>

#include "flash/command_flash.h"

// Reads its settings from the status registers and keeps the erase mode in the chip, so eraseAuto
// writes to the link here. Brown-out control is offered on every chip of this class; the boot bit
// depends on the constructor's flag.
class EfcFlash : public CommandFlash {
 public:
  EfcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
           std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
           std::uint32_t lock_regions, std::uint32_t applet_address, std::uint32_t stack_address,
           bool can_boot_flash);
  ~EfcFlash() override = default;

  void eraseAuto(bool enable) override;
  bool isLocked() override;
  bool getLockRegion(std::uint32_t region) override;
  bool getSecurity() override;
  void setSecurity() override;
  bool getBod() override;
  void setBod(bool enable) override;
  bool canBod() override;
  bool getBor() override;
  void setBor(bool enable) override;
  bool canBor() override;
  bool getBootFlash() override;
  void setBootFlash(bool enable) override;
  bool canBootFlash() override;
  void writePage(std::uint32_t page) override;
  void readPage(std::uint32_t page, std::uint8_t* buffer) override;
  // Fetches a run of pages in one transfer; the buffer has to hold count pages.
  void readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) override;

  std::uint32_t readFSR0();
  // Meaningful only on two-plane chips, so callers check planeCount first.
  std::uint32_t readFSR1();

 private:
  // Writes the full register value, so callers pass one based on the current mode.
  void writeModeRegisters(std::uint32_t value);

  // When false, getBootFlash returns false and setBootFlash sends nothing.
  bool bootFlashCapable;
};
