#include <sstream>
#include <stdexcept>
#include <string>

#include "flash/file_error.h"
#include "flash/flash.h"
#include "flash/flash_tool.h"
#include "flash/monitor_flasher.h"

namespace sorvanta_comm {

void check_image_size(MonitorFlasher& flasher, std::size_t bytes) {
  if (bytes == 0) throw std::runtime_error("Firmware image is empty");
  Flash& flash = flasher.controller();
  const std::uint64_t usable = std::uint64_t{flash.numPages()} * flash.pageSize();
  if (bytes > usable)
    throw std::runtime_error(std::string(FileSizeError().what()) + " (image of " +
                             std::to_string(bytes) + " bytes, usable flash of " +
                             std::to_string(usable) + " bytes)");
}

void write_image(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image) {
  // Both refusals come before the erase: the board keeps its firmware.
  check_image_size(flasher, image.size());
  flasher.erase();
  std::istringstream stream(std::string(image.begin(), image.end()), std::ios::binary);
  flasher.write(stream);
  stream.clear();
  stream.seekg(0);
  // Resetting into a half-written image would report success for a board
  // that cannot boot; stop here and leave it in its boot monitor instead.
  if (!flasher.verify(stream)) throw std::runtime_error("Firmware verification failed");
}

void run_flash(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image) {
  write_image(flasher, image);
  flasher.reset();
}

}  // namespace sorvanta_comm
