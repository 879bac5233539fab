// Firmware flashing in one call: reset a board running its application into
// the boot monitor (1200-baud convention), then erase, write and verify the
// image and start the new firmware, reporting progress in flash pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvanta_comm {

class MonitorFlasher;

class FlashTool {
 public:
  using ProgressCallback = std::function<void(int, int)>;

  FlashTool();
  virtual ~FlashTool();

  FlashTool(const FlashTool&) = delete;
  FlashTool& operator=(const FlashTool&) = delete;

  void flash_firmware(const std::string& port, const std::string& firmware_path,
                      const ProgressCallback& progress);
  // The descriptor stays the caller's; nothing here closes it.
  void flash_firmware(std::int32_t fd, const std::string& firmware_path,
                      const ProgressCallback& progress);
  void flash_firmware_memory(const std::string& port, const std::vector<std::uint8_t>& image,
                             const ProgressCallback& progress);
  void flash_firmware_memory(std::int32_t fd, const std::vector<std::uint8_t>& image,
                             const ProgressCallback& progress);

  static std::string get_version();

  class Implementation;

 private:
  std::unique_ptr<Implementation> impl;
};

// The 1200-baud reset into the boot monitor.
void enter_bootloader(const std::string& port);
void enter_bootloader(std::int32_t fd);

// Erase, write, verify and reset on a connected flasher. Throws
// std::runtime_error("Firmware verification failed") before the reset when
// the flash does not hold the image.
void run_flash(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image);

}  // namespace sorvanta_comm
