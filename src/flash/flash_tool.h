// Firmware flashing in one call: reset a board running its application into
// the boot monitor (1200-baud convention), then erase, write and verify the
// image and start the new firmware, reporting progress in flash pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/pause.h"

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

  // Called between pages and during the pauses of the bootloader entry;
  // what it throws ends the call with the board in its boot monitor.
  void set_interrupt_check(InterruptCheck check);

  class Implementation;

 private:
  std::unique_ptr<Implementation> impl;
};

// The 1200-baud reset into the boot monitor; `check` runs during its pauses.
void enter_bootloader(const std::string& port, const InterruptCheck& check = {});
void enter_bootloader(std::int32_t fd, const InterruptCheck& check = {});

// Refuses, before anything is erased, an image that is empty ("Firmware
// image is empty") or larger than the chip's usable flash ("file operation
// exceeds flash size", with both sizes).
void check_image_size(MonitorFlasher& flasher, std::size_t bytes);

// Erase, write and verify on a connected flasher, after check_image_size.
// Throws std::runtime_error("Firmware verification failed") when the flash
// does not hold the image.
void write_image(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image);

// write_image, then reset the chip into its new firmware (not after a
// failure: the board then stays in its boot monitor).
void run_flash(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image);

}  // namespace sorvanta_comm
