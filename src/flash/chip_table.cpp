/*
 * Turns the ID a chip reports into its flash geometry, RAM addresses and reset method, from one
 * constant table. findChip and chipReset need a row that lists the exact ID. handshakeRefusal goes
 * by two bit fields of the ID first and consults the table only when the processor field is
 * unknown to it, so a chip can pass the handshake and still get nullptr from findChip. Rows are
 * filled by position, so their values have to keep the order of the ChipRow fields. Nothing here
 * changes at run time: the lookups need no setup and can come in any order.
 */
#include "flash/chip_table.h"

#include <algorithm>

namespace sorvanta_comm {

namespace {

using C = FlashController;
using R = ChipReset;
using K = ChipCore;

// clang-format off
constexpr ChipRow kChips[] = {
    {"AT91SAM7S16", {0x27050240}, C::efc, 0x100000, 256, 64, 1, 8, 0x00200000, 0x00200E00, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7S32", {0x27080340}, C::efc, 0x100000, 256, 128, 1, 8, 0x00201400, 0x00202000, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7S64", {0x27090540}, C::efc, 0x100000, 512, 128, 1, 16, 0x00202000, 0x00204000, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7S128", {0x270A0740, 0x270C0740}, C::efc, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7S256", {0x270B0940, 0x270D0940}, C::efc, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7S512", {0x270B0A40}, C::efc, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00210000, 0, kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7SE32", {0x272A0340}, C::efc, 0x100000, 256, 128, 1, 8, 0x00201400, 0x00201C00, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7SE256", {0x272A0940}, C::efc, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00208000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAM7SE512", {0x272A0A40}, C::efc, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00208000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMXC128", {0x271A0740}, C::efc, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMXC256", {0x271B0940}, C::efc, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMXC512", {0x271C0A40}, C::efc, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00220000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMX128", {0x275A0740}, C::efc, 0x100000, 512, 256, 1, 8, 0x00202000, 0x00208000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMX256", {0x275B0940}, C::efc, 0x100000, 1024, 256, 1, 16, 0x00202000, 0x00210000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"AT91SAMX512", {0x275C0A40}, C::efc, 0x100000, 2048, 256, 2, 32, 0x00202000, 0x00220000, 0, kBootFlashBit | kBrownOut, K::arm7tdmi, 0, R::none, 0},
    {"ATSAM7L64", {0x27330540}, C::eefc, 0x100000, 256, 256, 1, 8, 0x002FFB40, 0x00300700, 0xFFFFFF60, kBootFlashBit, K::arm7tdmi, 0, R::none, 0},
    {"ATSAM7L128", {0x27330740}, C::eefc, 0x100000, 512, 256, 1, 16, 0x002FFB40, 0x00300700, 0xFFFFFF60, kBootFlashBit, K::arm7tdmi, 0, R::none, 0},
    {"ATSAM3U1", {0x28090560, 0x28190560}, C::eefc, 0x080000, 256, 256, 1, 8, 0x20001000, 0x20002000, 0x400E0800, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3U2", {0x280A0760, 0x281A0760}, C::eefc, 0x080000, 512, 256, 1, 16, 0x20001000, 0x20004000, 0x400E0800, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3U4", {0x28000960, 0x28100960}, C::eefc, 0x0E0000, 1024, 256, 2, 32, 0x20001000, 0x20008000, 0x400E0800, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3A4", {0x283B0960}, C::eefc, 0x080000, 1024, 256, 2, 16, 0x20001000, 0x20008000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3A8", {0x283E0A60}, C::eefc, 0x080000, 2048, 256, 2, 32, 0x20001000, 0x20010000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3X4", {0x284B0960, 0x285B0960}, C::eefc, 0x080000, 1024, 256, 2, 16, 0x20001000, 0x20008000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3X8", {0x284E0A60, 0x285E0A60, 0x286E0A60}, C::eefc, 0x080000, 2048, 256, 2, 32, 0x20001000, 0x20010000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::resetController, 0b010},
    {"ATSAM3S1", {0x288A0560, 0x289A0560, 0x28AA0560}, C::eefc, 0x400000, 256, 256, 1, 4, 0x20000800, 0x20004000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3S2", {0x288A0760, 0x289A0760, 0x28AA0760}, C::eefc, 0x400000, 512, 256, 1, 8, 0x20000800, 0x20008000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3S4", {0x28800960, 0x28900960, 0x28A00960}, C::eefc, 0x400000, 1024, 256, 1, 16, 0x20001000, 0x2000C000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3N1", {0x29380560, 0x29480560, 0x29580560}, C::eefc, 0x400000, 256, 256, 1, 4, 0x20000800, 0x20002000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3N2", {0x29390760, 0x29490760, 0x29590760}, C::eefc, 0x400000, 512, 256, 1, 8, 0x20001000, 0x20004000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM3N4", {0x29340960, 0x29440960, 0x29540960}, C::eefc, 0x400000, 1024, 256, 1, 16, 0x20001000, 0x20006000, 0x400E0A00, kBootFlashBit, K::cortexM3, 0, R::none, 0},
    {"ATSAM4S2", {0x288B07E0, 0x288B07E1, 0x289B07E0, 0x289B07E1, 0x28AB07E0, 0x28AB07E1}, C::eefc, 0x400000, 256, 512, 1, 16, 0x20001000, 0x20010000, 0x400E0A00, kBootFlashBit, K::cortexM4, 0, R::none, 0},
    {"ATSAM4S4", {0x288B09E0, 0x288B09E1, 0x289B09E0, 0x289B09E1, 0x28AB09E0, 0x28AB09E1}, C::eefc, 0x400000, 512, 512, 1, 16, 0x20001000, 0x20010000, 0x400E0A00, kBootFlashBit, K::cortexM4, 0, R::none, 0},
    {"ATSAM4S8", {0x288C0AE0, 0x288C0AE1, 0x289C0AE0, 0x289C0AE1, 0x28AC0AE0, 0x28AC0AE1}, C::eefc, 0x400000, 1024, 512, 1, 64, 0x20001000, 0x20020000, 0x400E0A00, kBootFlashBit, K::cortexM4, 0, R::none, 0},
    {"ATSAM4S16", {0x288C0CE0, 0x288C0CE1, 0x289C0CE0, 0x289C0CE1, 0x28AC0CE0, 0x28AC0CE1}, C::eefc, 0x400000, 2048, 512, 1, 128, 0x20001000, 0x20020000, 0x400E0A00, kBootFlashBit, K::cortexM4, 0, R::none, 0},
    {"ATSAM9XE128", {0x329973A0}, C::eefc, 0x200000, 256, 512, 1, 8, 0x00300000, 0x00303000, 0xFFFFFA00, kBootFlashBit | kBrownOut, K::arm926, 0, R::none, 0},
    {"ATSAM9XE256", {0x329A93A0}, C::eefc, 0x200000, 512, 512, 1, 16, 0x00300000, 0x00307000, 0xFFFFFA00, kBootFlashBit | kBrownOut, K::arm926, 0, R::none, 0},
    {"ATSAM9XE512", {0x329AA3A0}, C::eefc, 0x200000, 1024, 512, 1, 32, 0x00300000, 0x00307000, 0xFFFFFA00, kBootFlashBit | kBrownOut, K::arm926, 0, R::none, 0},
    {"ATSAMD21J18A", {0x10010000}, C::nvm, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, kBrownOut | kBrownOutLostOnReset, K::cortexM0plus, kSamd21Uf2, R::systemReset, 0b1},
    {"ATSAMD21G18A", {0x10010005}, C::nvm, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, kBrownOut | kBrownOutLostOnReset, K::cortexM0plus, kSamd21Uf2, R::systemReset, 0b1},
    {"ATSAMD21E18A", {0x1001000A}, C::nvm, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, kBrownOut | kBrownOutLostOnReset, K::cortexM0plus, kSamd21Uf2, R::systemReset, 0b1},
    {"ATSAMD21E17A", {0x1001000B}, C::nvm, 0x002000, 2046, 64, 1, 16, 0x20001000, 0x20008000, 0x41004000, kBrownOut | kBrownOutLostOnReset, K::cortexM0plus, kSamd21Uf2, R::systemReset, 0b1},
    {"ATSAMR21E18A", {0x1001001C}, C::nvm, 0x002000, 4096, 64, 1, 16, 0x20004000, 0x20008000, 0x41004000, kBrownOut | kBrownOutLostOnReset, K::cortexM0plus, kSamd21Uf2, R::systemReset, 0b1},
};
// clang-format on

// Cortex-M0+ chips are told apart by their whole device ID. The handshake
// accepts every NVM row's IDs and this one, which no row describes (the
// flasher then reports that it has no controller for it).
constexpr std::uint32_t kAcceptedM0PlusIdsWithoutRow[] = {0x10010100};

// The older families are accepted by their processor (bits 5 to 7 of the ID)
// and a range of architecture codes (bits 20 to 27).
struct ArchitectureRange {
  // Both ends belong to the range, so a single code is written twice, as in {0x29, 0x29}.
  std::uint32_t first;
  std::uint32_t last;
};

// One processor code with the architectures accepted for it. Each processor code should have one
// entry only, because handshakeRefusal decides on the first entry that matches and doesn't look at
// later ones.
struct ProcessorFamily {
  std::uint32_t processor;
  ArchitectureRange ranges[2];  // an empty second range has first > last
  const char* refusal;
};

// The ranges have to cover the architecture codes of the rows in kChips with these processors, or
// the handshake refuses a chip that has a row. For the Cortex-M3, 0x80 to 0x8A takes in the SAM3U,
// SAM3A, SAM3X and SAM3S rows, and 0x93 to 0x9A the SAM3N rows. No row has processor code 4, so a
// chip accepted through that entry has no ChipRow. The filler range {1, 0} can't match; leaving it
// out would give {0, 0}, which accepts architecture 0.
constexpr ProcessorFamily kFamilies[] = {
    {2, {{0x70, 0x76}, {1, 0}}, "Unsupported ARM7TDMI architecture"},
    {3, {{0x80, 0x8A}, {0x93, 0x9A}}, "Unsupported Cortex-M3 architecture"},
    {4, {{0x29, 0x29}, {1, 0}}, "Unsupported ARM920T architecture"},
    {7, {{0x88, 0x8A}, {1, 0}}, "Unsupported Cortex-M4 architecture"},
};

}  // namespace

// The test for 0 is needed because the unused slots of ids hold 0: without it, ID 0 would match
// the first row with a free slot. The ID is compared whole, so variants that differ in one bit,
// such as 0x288B07E0 and 0x288B07E1, each need their own slot.
bool ChipRow::hasId(std::uint32_t id) const {
  return id != 0 && std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Serves usableBytes, which takes the distance from here to flashAddress off the device size. For
// the ATSAMD21J18A, 4096 pages of 64 bytes are 0x40000 bytes, and 0x2000 - 0 are taken off, which
// leaves 0x3E000. With the other controllers the distance is 0 and the whole device counts.
std::uint32_t ChipRow::flashBase() const {
  // NVM chips count their usable flash from behind the boot loader, which
  // sits at the start of the device.
  return controller == FlashController::nvm ? 0 : flashAddress;
}

// The span refers to the constant array itself, so it stays valid for the whole run.
std::span<const ChipRow> chipRows() { return kChips; }

// The first row with the ID wins, so an ID entered in two rows would hide the later one. The
// pointer leads into the constant table: the caller doesn't own it and can keep it.
const ChipRow* findChip(std::uint32_t id) {
  for (const ChipRow& row : kChips)
    if (row.hasId(id)) return &row;
  return nullptr;
}

// Known processors are decided by kFamilies alone; the remaining IDs pass only with an NVM row or
// an entry in kAcceptedM0PlusIdsWithoutRow. The refusal texts are string literals, which the
// caller must not free.
const char* handshakeRefusal(std::uint32_t id) {
  // For 0x284E0A60 the low byte 0x60 gives processor 3 and bits 20 to 27 give architecture 0x84.
  // That lies within 0x80 to 0x8A, so the chip is accepted.
  const std::uint32_t processor = (id >> 5) & 0x7;
  const std::uint32_t architecture = (id >> 20) & 0xFF;
  for (const ProcessorFamily& family : kFamilies) {
    if (family.processor != processor) continue;
    for (const ArchitectureRange& range : family.ranges)
      if (architecture >= range.first && architecture <= range.last) return nullptr;
    // A known processor ends the search here, without a look at the table: an architecture outside
    // the ranges is refused even if a row lists the ID.
    return family.refusal;
  }
  // The Cortex-M0+ IDs arrive here because their bits 5 to 7 are 0, which is no entry of
  // kFamilies. A row with another controller isn't enough at this point.
  const ChipRow* row = findChip(id);
  if (row != nullptr && row->controller == FlashController::nvm) return nullptr;
  if (std::find(std::begin(kAcceptedM0PlusIdsWithoutRow), std::end(kAcceptedM0PlusIdsWithoutRow),
                id) != std::end(kAcceptedM0PlusIdsWithoutRow))
    return nullptr;
  return "Unsupported processor";
}

// An ID without a row gets ChipReset::none, the same answer as a chip that is to be left alone.
// Callers that must tell the two apart have to ask findChip.
ChipReset chipReset(std::uint32_t id) {
  const ChipRow* row = findChip(id);
  if (row == nullptr) return ChipReset::none;
  // The position of the ID within the row selects its bit in resetIds, so reordering the IDs means
  // reordering the bits. The ATSAM3X8 has 0b010: 0x285E0A60 at index 1 gives resetController,
  // while 0x284E0A60 at index 0 finds its bit clear and gives none. ID 0 can't match an unused
  // slot here, as findChip has already turned it away.
  for (std::size_t i = 0; i < row->ids.size(); ++i)
    if (row->ids[i] == id && (row->resetIds >> i & 1u) != 0) return row->reset;
  return ChipReset::none;
}

}  // namespace sorvanta_comm
