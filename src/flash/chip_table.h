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

// The processor core, which decides what a firmware image starts with.
enum class ChipCore { arm7tdmi, arm926, cortexM0plus, cortexM3, cortexM4 };

// What a chip's option bits offer, by name (a row holds a mask of these).
enum ChipCapability : std::uint8_t {
  kBootFlashBit = 1,  // a boot-from-flash bit the host can set (GPNVM)
  kBrownOut = 2,      // brown-out detection and reset control
  // The brown-out settings live in a register that the chip reloads from its
  // fuses at every reset: they hold only until then.
  kBrownOutLostOnReset = 4,
};

// The UF2 family ID of the SAMD21 and SAMR21 (their boot loaders' images).
inline constexpr std::uint32_t kSamd21Uf2 = 0x68ED2B88;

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
  std::uint8_t capabilities;  // ChipCapability bits
  ChipCore core;
  std::uint32_t uf2Family;  // the UF2 family ID its images carry; 0: it takes none
  ChipReset reset;
  std::uint8_t resetIds;  // bit i: ids[i] can be reset that way

  bool hasId(std::uint32_t id) const;
  bool has(ChipCapability capability) const { return (capabilities & capability) != 0; }
  bool cortexM() const { return core != ChipCore::arm7tdmi && core != ChipCore::arm926; }
  // Address of the first byte of the flash device, boot loader included.
  std::uint32_t flashBase() const;
  std::uint32_t flashBytes() const { return pages * pageSize; }
  // Bytes from flashAddress to the end of the device: what an image may fill.
  std::uint32_t usableBytes() const { return flashBytes() - (flashAddress - flashBase()); }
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
