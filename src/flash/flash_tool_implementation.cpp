#include "flash/flash_tool_implementation.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "flash/monitor_flasher.h"

namespace sorvanta_comm {

std::vector<std::uint8_t> FlashTool::Implementation::read_firmware_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Failed to open firmware file: " + path);
  std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
  // A read error half-way must not pass for a short image.
  if (file.bad()) throw std::runtime_error("Failed to open firmware file: " + path);
  return image;
}

namespace {

// The flasher (and with it the monitor link) lives only inside this scope,
// so it is released on every path out, thrown or not.
template <typename Target>
void flash_target(const Target& target, const std::vector<std::uint8_t>& image,
                  const FlashTool::ProgressCallback& progress) {
  enter_bootloader(target);
  MonitorFlasher flasher(progress);
  flasher.connect(target, false);
  run_flash(flasher, image);
}

}  // namespace

void FlashTool::Implementation::flash_memory(const std::string& port,
                                             const std::vector<std::uint8_t>& image,
                                             const ProgressCallback& progress) {
  flash_target(port, image, progress);
}

void FlashTool::Implementation::flash_memory(std::int32_t fd,
                                             const std::vector<std::uint8_t>& image,
                                             const ProgressCallback& progress) {
  flash_target(fd, image, progress);
}

}  // namespace sorvanta_comm
