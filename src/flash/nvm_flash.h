// Flash controller of the Cortex-M0+ chips (NVMCTRL). The first 8 KB of
// flash hold the boot loader and are never erased or programmed.
#pragma once

#include <cstdint>
#include <string>

#include "flash/flash.h"

class NvmFlash : public Flash {
 public:
  NvmFlash(Samba& samba, const std::string& name, std::uint32_t flash_address,
           std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
           std::uint32_t lock_regions, std::uint32_t applet_address, std::uint32_t stack_address,
           std::uint32_t nvm_registers, bool can_brownout);
  ~NvmFlash() override = default;

  std::uint32_t numPages() override;
  void eraseAll() override;
  void eraseAuto(bool enable) override;
  bool isLocked() override;
  bool getLockRegion(std::uint32_t region) override;
  void setLockRegion(std::uint32_t region, bool enable) override;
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
  // Also reports the controller's errors (a locked region) for the pages
  // that the monitor programmed.
  bool writeBuffer(std::uint32_t dst_offset, std::uint32_t size) override;
  void readPage(std::uint32_t page, std::uint8_t* buffer) override;
  void readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) override;

  bool nvmIsReady();
  void executeNvmCommand(std::uint32_t command);
  std::uint32_t getAddressByRegion(std::uint32_t region);

  // How long (and at least ten polls) READY may stay clear before the
  // controller counts as stuck (FlashCmdError); each poll is one monitor
  // round trip.
  static constexpr int readyTimeoutMs = 1000;

 private:
  void waitReady();
  // Returns the status as it was before clearing.
  std::uint32_t clearErrors();
  // FlashLockError for a locked region, FlashCmdError for the other errors.
  static void throwOnErrors(std::uint32_t status);
  void checkErrors();

  std::uint32_t nvmRegisters;
  bool canBrownout;
};
