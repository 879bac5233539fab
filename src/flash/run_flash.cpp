#include <sstream>
#include <stdexcept>
#include <string>

#include "flash/flash_tool.h"
#include "flash/monitor_flasher.h"

namespace sorvanta_comm {

void run_flash(MonitorFlasher& flasher, const std::vector<std::uint8_t>& image) {
  flasher.erase();
  std::istringstream stream(std::string(image.begin(), image.end()), std::ios::binary);
  flasher.write(stream);
  stream.clear();
  stream.seekg(0);
  // Resetting into a half-written image would report success for a board
  // that cannot boot; stop here and leave it in its boot monitor instead.
  if (!flasher.verify(stream)) throw std::runtime_error("Firmware verification failed");
  flasher.reset();
}

}  // namespace sorvanta_comm
