// The flash tool's private side. It keeps nothing between calls: every call
// builds its own ports, flasher and image buffer and releases them on return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/flash_tool.h"

namespace sorvanta_comm {

class FlashTool::Implementation {
 public:
  virtual ~Implementation() = default;

  static std::vector<std::uint8_t> read_firmware_file(const std::string& path);

  void flash_memory(const std::string& port, const std::vector<std::uint8_t>& image,
                    const ProgressCallback& progress);
  void flash_memory(std::int32_t fd, const std::vector<std::uint8_t>& image,
                    const ProgressCallback& progress);

  InterruptCheck interruption;
};

}  // namespace sorvanta_comm
