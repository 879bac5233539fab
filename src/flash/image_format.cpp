/*
 * Classifies a firmware image by its content and rejects containers that must not be written byte
 * for byte. image_format tries the ELF magic, then UF2, then Intel HEX, and calls the image raw
 * when no test matches, so require_raw_image lets through whatever the tests do not recognise, an
 * empty image included. There is no shared state.
 */
#include "flash/image_format.h"

#include <stdexcept>
#include <string>

namespace sorvanta_comm {

namespace {

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of the two hex digits at `at`; -1 past the end or for a non-digit.
int hex_byte(std::span<const std::uint8_t> text, std::size_t at) {
  if (at + 1 >= text.size()) return -1;
  const int high = hex_digit(text[at]);
  const int low = hex_digit(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool is_intel_hex(std::span<const std::uint8_t> image) {
  std::size_t at = 0;
  while (at < image.size() &&
         (image[at] == ' ' || image[at] == '\t' || image[at] == '\r' || image[at] == '\n'))
    ++at;
  if (at == image.size() || image[at] != ':') return false;
  ++at;
  // Byte count, address (2), record type, data, checksum: all bytes sum to 0.
  const int count = hex_byte(image, at);
  if (count < 0) return false;
  unsigned sum = 0;
  // The five extra bytes are the count itself, two address bytes, the type and the checksum. For
  // ":00000001FF" the count is 0 and the bytes 00 00 00 01 FF sum to 0x100, whose low byte is 0.
  for (int i = 0; i < count + 5; ++i) {
    const int byte = hex_byte(image, at + 2 * static_cast<std::size_t>(i));
    if (byte < 0) return false;
    sum += static_cast<unsigned>(byte);
  }
  return (sum & 0xFF) == 0;
}

// Little-endian, without a length check: the caller must ensure that four bytes exist from `at`.
// is_uf2 tests for 512 bytes first, so its last read covers bytes 508 to 511.
std::uint32_t word_at(std::span<const std::uint8_t> image, std::size_t at) {
  return std::uint32_t{image[at]} | std::uint32_t{image[at + 1]} << 8 |
         std::uint32_t{image[at + 2]} << 16 | std::uint32_t{image[at + 3]} << 24;
}

bool is_uf2(std::span<const std::uint8_t> image) {
  return image.size() >= 512 && word_at(image, 0) == 0x0A324655 &&
         word_at(image, 4) == 0x9E5D5157 && word_at(image, 508) == 0x0AB16F30;
}

}  // namespace

ImageFormat image_format(std::span<const std::uint8_t> image) {
  if (image.size() >= 4 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' &&
      image[3] == 'F')
    return ImageFormat::elf;
  if (is_uf2(image)) return ImageFormat::uf2;
  if (is_intel_hex(image)) return ImageFormat::intelHex;
  return ImageFormat::raw;
}

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::intelHex:
      return "Intel HEX";
    case ImageFormat::elf:
      return "ELF";
    case ImageFormat::uf2:
      return "UF2";
    case ImageFormat::raw:
      // Leaves the switch to share the final return with values outside the enumeration, so a
      // string always comes back.
      break;
  }
  return "raw";
}

void require_raw_image(std::span<const std::uint8_t> image) {
  const ImageFormat format = image_format(image);
  if (format == ImageFormat::raw) return;
  throw std::invalid_argument(
      std::string("The firmware image is ") + (format == ImageFormat::uf2 ? "a " : "an ") +
      image_format_name(format) +
      " file, not a raw binary: FlashTool writes images as they are; the board tool "
      "(sorvanta_comm_board.Board.write, or `sorvanta flash`) places it by its addresses");
}

}  // namespace sorvanta_comm
