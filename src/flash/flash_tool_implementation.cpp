#include "flash/flash_tool_implementation.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "flash/image_format.h"
#include "flash/monitor_flasher.h"

namespace sorvanta_comm {

std::vector<std::uint8_t> FlashTool::Implementation::read_firmware_file(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                              &std::fclose);
  if (!file) throw std::runtime_error("Failed to open firmware file: " + path);
  std::vector<std::uint8_t> image;
  std::uint8_t chunk[16384];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
    image.insert(image.end(), chunk, chunk + count);
  // A directory opens but cannot be read; taking it (or a file that fails
  // half-way) for an empty or short image would erase the board for nothing.
  if (std::ferror(file.get())) throw std::runtime_error("Failed to open firmware file: " + path);
  return image;
}

namespace {

// The flasher (and with it the monitor link) lives only inside this scope,
// so it is released on every path out, thrown or not.
template <typename Target>
void flash_target(const Target& target, const std::vector<std::uint8_t>& image,
                  const FlashTool::ProgressCallback& progress, const InterruptCheck& check) {
  require_raw_image(image);  // before the port is touched
  enter_bootloader(target, check);
  MonitorFlasher flasher(progress);
  flasher.set_interrupt_check(check);
  flasher.connect(target, false);
  run_flash(flasher, image);
}

}  // namespace

void FlashTool::Implementation::flash_memory(const std::string& port,
                                             const std::vector<std::uint8_t>& image,
                                             const ProgressCallback& progress) {
  flash_target(port, image, progress, interruption);
}

void FlashTool::Implementation::flash_memory(std::int32_t fd,
                                             const std::vector<std::uint8_t>& image,
                                             const ProgressCallback& progress) {
  flash_target(fd, image, progress, interruption);
}

}  // namespace sorvanta_comm
