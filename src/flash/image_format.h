// Firmware image containers told apart by their content: a raw binary, or
// an Intel HEX, ELF or UF2 file, which carry their own addresses and must be
// placed by them rather than written as they are.
#pragma once

#include <cstdint>
#include <span>

namespace sorvanta_comm {

enum class ImageFormat { raw, intelHex, elf, uf2 };

// Intel HEX: a ':' (after any leading white space) and a first record whose
// checksum holds; ELF: its four magic bytes; UF2: the three magic words of
// its first 512-byte block. Anything else is raw.
ImageFormat image_format(std::span<const std::uint8_t> image);

// "raw", "Intel HEX", "ELF" or "UF2".
const char* image_format_name(ImageFormat format);

// Throws std::invalid_argument, naming the format and the board tool, for
// an image that is a HEX, ELF or UF2 file: written raw it would be no
// firmware.
void require_raw_image(std::span<const std::uint8_t> image);

}  // namespace sorvanta_comm
