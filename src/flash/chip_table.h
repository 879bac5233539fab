// Everything the flashing code knows about the chips it supports, one row
// per chip: the IDs the chip reports, its flash controller and geometry, the
// RAM used for the word-copy program and its page buffers, and how the
// monitor client resets it. The factory, the monitor client's handshake and
// its reset all read this table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sorvanta_comm {

enum class FlashController { efc, eefc, nvm };

// How the monitor client starts the firmware of a chip after flashing.
enum class ChipReset {
  none,             // left alone: the host has to power-cycle it
  systemReset,      // Cortex-M AIRCR system reset request
  resetController,  // the SAM3X reset controller: processor, peripherals, pin
};

struct ChipRow {
  const char* name;
  std::array<std::uint32_t, 6> ids;  // unused slots are 0, which is no chip's ID
  FlashController controller;
  std::uint32_t flashAddress;  // first usable byte (behind the boot loader on NVM chips)
  std::uint32_t pages;         // pages of the whole flash device
  std::uint32_t pageSize;
  std::uint32_t planes;
  std::uint32_t lockRegions;
  std::uint32_t appletAddress;
  std::uint32_t stackAddress;
  std::uint32_t registers;  // EEFC and NVM controller base; EFC registers are fixed
  // EFC: the chip can set its boot-flash bit; EEFC and NVM: it has brown-out
  // detection and reset control.
  bool flag;
  ChipReset reset;
  std::uint8_t resetIds;  // bit i: ids[i] can be reset that way

  bool hasId(std::uint32_t id) const;
  // Address of the first byte of the flash device, boot loader included.
  std::uint32_t flashBase() const;
  std::uint32_t flashBytes() const { return pages * pageSize; }
};

std::span<const ChipRow> chipRows();

// The row of a chip ID; nullptr for an ID that no row holds (0 included).
const ChipRow* findChip(std::uint32_t id);

// Whether the monitor client accepts the chip at its handshake: nullptr when
// it does, otherwise the reason ("Unsupported Cortex-M3 architecture", ...).
// The test is by processor family and architecture, so it also accepts
// chips of a known family that have no row.
const char* handshakeRefusal(std::uint32_t id);

// How the monitor client resets the chip with this ID.
ChipReset chipReset(std::uint32_t id);

}  // namespace sorvanta_comm
