// Maps a chip ID to the chip's flash controller.
#pragma once

#include <cstdint>
#include <memory>

#include "flash/flash.h"

class Samba;

class FlashFactory {
 public:
  FlashFactory() = default;
  virtual ~FlashFactory() = default;

  // Empty for an unknown chip ID (nothing is sent then); otherwise the
  // controller, whose construction already talks to the target.
  std::shared_ptr<Flash> create(Samba& samba, std::uint32_t chipId);
};
