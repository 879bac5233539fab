#include "flash/flash_tool.h"

#include "flash/flash_tool_implementation.h"
#include "version.h"

namespace sorvanta_comm {

FlashTool::FlashTool() : impl(std::make_unique<Implementation>()) {}

// Defined here because unique_ptr needs the complete Implementation type to delete it, and the
// header only declares that type.
FlashTool::~FlashTool() = default;

// The image file is read completely before the port is touched, so a bad
// path never resets the board.
void FlashTool::flash_firmware(const std::string& port, const std::string& firmware_path,
                               const ProgressCallback& progress) {
  impl->flash_memory(port, Implementation::read_firmware_file(firmware_path), progress);
}

void FlashTool::flash_firmware(std::int32_t fd, const std::string& firmware_path,
                               const ProgressCallback& progress) {
  impl->flash_memory(fd, Implementation::read_firmware_file(firmware_path), progress);
}

void FlashTool::flash_firmware_memory(const std::string& port,
                                      const std::vector<std::uint8_t>& image,
                                      const ProgressCallback& progress) {
  impl->flash_memory(port, image, progress);
}

void FlashTool::flash_firmware_memory(std::int32_t fd, const std::vector<std::uint8_t>& image,
                                      const ProgressCallback& progress) {
  impl->flash_memory(fd, image, progress);
}

void FlashTool::set_interrupt_check(InterruptCheck check) {
  impl->interruption = std::move(check);
}

std::string FlashTool::get_version() { return kLibraryVersion; }

}  // namespace sorvanta_comm
