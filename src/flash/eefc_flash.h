// Flash controller of the ATSAM3, ATSAM4S, ATSAM7L and ATSAM9XE chips (EEFC);
// two-plane chips have a second controller 0x200 above the first.
#pragma once

#include <cstdint>
#include <string>

#include "flash/command_flash.h"

// Adds to CommandFlash the commands that answer through a result register, and erasing as part of
// a page write. The setters for brown-out do nothing, and their getters return false, on chips
// without that control.
class EefcFlash : public CommandFlash {
 public:
  EefcFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
            std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
            std::uint32_t lock_regions, std::uint32_t applet_address, std::uint32_t stack_address,
            std::uint32_t eefc_registers, bool can_brownout);
  ~EefcFlash() override = default;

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

  // These return the next word of the last command's result, so a read also moves on within a
  // longer answer.
  std::uint32_t readFRR0();
  std::uint32_t readFRR1();

 private:
  std::uint32_t readFRR(int plane);
  std::uint32_t readGpnvm();
  // Reads `words` result words after a lock query and returns their OR.
  std::uint32_t lockWords(int plane, std::uint32_t words);

  std::uint32_t eefcRegisters;
  // Also selects the boot bit: GPNVM bit 3 when true, bit 1 when false.
  bool canBrownout;
  // Kept on the host and true at first; it picks the command that writePage gives.
  bool eraseBeforeWrite;
};
