// Telling firmware containers from raw binaries by their content.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "flash/image_format.h"

namespace {

using sorvanta_comm::ImageFormat;

// The text reaches std::string as a C string and would end at a zero byte, so the binary images
// below are given as lists.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Builds one 512-byte block, all zero but for its markers. The two start words go to bytes 0 to 7
// and the end word to bytes 508 to 511, lowest byte first: 0x0A324655 is stored as 55 46 32 0A.
std::vector<std::uint8_t> uf2_block(bool end_magic) {
  std::vector<std::uint8_t> block(512, 0);
  const std::uint32_t words[] = {0x0A324655, 0x9E5D5157};
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < 4; ++i) block[w * 4 + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  if (end_magic) {
    const std::uint32_t end = 0x0AB16F30;
    for (int i = 0; i < 4; ++i) block[508 + i] = static_cast<std::uint8_t>(end >> (8 * i));
  }
  return block;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> image;
  ImageFormat format;
};

TEST(ImageFormat, TellsContainersFromRawImages) {
  std::vector<std::uint8_t> cut_uf2 = uf2_block(true);
  // Leaves 511 bytes, so the start words are intact but the block is incomplete.
  cut_uf2.pop_back();
  // A hex record's checksum makes its bytes sum to zero modulo 256: 04 + 01 + 02 + 03 + 04 is 0E,
  // which needs F2, so the record ending in F3 counts as raw.
  const Case cases[] = {
      {"hex", bytes(":0400000001020304F2\n:00000001FF\n"), ImageFormat::intelHex},
      {"hex after blank lines", bytes("\r\n\n:00000001FF"), ImageFormat::intelHex},
      {"hex, lower case", bytes(":0400000001020304f2"), ImageFormat::intelHex},
      {"hex with a bad checksum", bytes(":0400000001020304F3\n"), ImageFormat::raw},
      {"hex cut inside its first record", bytes(":04000000010203"), ImageFormat::raw},
      {"a colon and text", bytes(":hello"), ImageFormat::raw},
      {"elf", {0x7F, 'E', 'L', 'F'}, ImageFormat::elf},
      {"three elf bytes", {0x7F, 'E', 'L'}, ImageFormat::raw},
      {"uf2", uf2_block(true), ImageFormat::uf2},
      {"uf2 without its end magic", uf2_block(false), ImageFormat::raw},
      {"uf2 cut short", cut_uf2, ImageFormat::raw},
      {"empty", {}, ImageFormat::raw},
      {"a vector table", {0x00, 0x80, 0x00, 0x20, 0x09, 0x20, 0x00, 0x00}, ImageFormat::raw},
  };
  // Both functions must agree: require_raw_image accepts just the images classified as raw and
  // throws for each container.
  for (const Case& c : cases) {
    EXPECT_EQ(sorvanta_comm::image_format(c.image), c.format) << c.name;
    if (c.format == ImageFormat::raw)
      EXPECT_NO_THROW(sorvanta_comm::require_raw_image(c.image)) << c.name;
    else
      EXPECT_THROW(sorvanta_comm::require_raw_image(c.image), std::invalid_argument) << c.name;
  }
}

}  // namespace
