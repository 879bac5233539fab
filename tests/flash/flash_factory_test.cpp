// Chip table, word-copy program upload and page buffers.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "flash/nvm_flash.h"
#include "flash/word_copy_applet.h"

namespace {

using flash_test::OnBoard;

// Checks that a chip ID leads to the right controller and geometry, and that creating it places
// the word-copy program in the board's RAM. Board memory is peeked at offsets that the record
// layout test pins down, which ties the uploaded bytes to the fields the driver fills in. The
// later tests program pages through that program and its buffers.
TEST(FlashFactory, CreatesTheControllerAndUploadsTheWordCopyProgram) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  ASSERT_TRUE(c.flash);
  Flash& flash = *c.flash;
  EXPECT_NE(dynamic_cast<NvmFlash*>(&flash), nullptr);
  EXPECT_EQ(flash.name(), "ATSAMD21G18A");
  EXPECT_EQ(flash.address(), 0x2000u);
  EXPECT_EQ(flash.pageSize(), 64u);
  EXPECT_EQ(flash.numPlanes(), 1u);
  EXPECT_EQ(flash.lockRegions(), 16u);

  constexpr std::uint32_t applet = 0x20004000;
  const auto& code = WordCopyApplet::applet.code;
  for (std::uint32_t i = 0; i < 32; i += 4) {
    // Joins four bytes with the lowest first, to match the words peek returns. The cast keeps a
    // top byte of 0x80 or more from overflowing a signed int.
    const std::uint32_t word = code[i] | (code[i + 1] << 8) | (code[i + 2] << 16) |
                               (static_cast<std::uint32_t>(code[i + 3]) << 24);
    EXPECT_EQ(c.board.peek(applet + i), word) << i;
  }
  // A 64-byte page is 16 words of 4 bytes.
  EXPECT_EQ(c.board.peek(applet + 48), 16u);          // words per page
  EXPECT_EQ(c.board.peek(applet + 32), 0x20008000u);  // stack
}

TEST(FlashFactory, RecordLayout) {
  const auto& a = WordCopyApplet::applet;
  EXPECT_EQ(sizeof(a), 76u);
  // These are byte offsets from the upload address: stack at 32 is the word peeked at applet + 32
  // above.
  EXPECT_EQ(a.dst_addr, 40u);
  EXPECT_EQ(a.reset, 36u);
  EXPECT_EQ(a.src_addr, 44u);
  EXPECT_EQ(a.stack, 32u);
  EXPECT_EQ(a.start, 0u);
  EXPECT_EQ(a.words, 48u);
}

TEST(FlashFactory, UnknownChipsGetNoControllerAndCostNothing) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  // Taken after the fixture's own create(), so the comparison covers just the three rejected IDs.
  const long sent = c.commands();
  FlashFactory factory;
  EXPECT_EQ(factory.create(c.samba, 0x10010100), nullptr);
  EXPECT_EQ(factory.create(c.samba, 0), nullptr);
  EXPECT_EQ(factory.create(c.samba, 0x12345678), nullptr);
  EXPECT_EQ(c.commands(), sent);
}

TEST(FlashFactory, SmallSamd21HasItsOwnAppletAddress) {
  OnBoard c({"--chip", "ATSAMD21E17A"});
  ASSERT_TRUE(c.flash);
  EXPECT_EQ(c.flash->numPages(), 2046u - 128u);
  EXPECT_EQ(c.board.peek(0x20001000), 0x490a4809u);
  // Pages still program through the buffers behind that address.
  std::vector<std::uint8_t> data = flash_test::pattern(64, 7), back(64);
  c.flash->loadBuffer(data.data(), 64);
  c.flash->writePage(5);
  c.flash->readPage(5, back.data());
  EXPECT_EQ(back, data);
  // 0x2000102C is the upload address 0x20001000 plus 44, the src_addr offset; the value written is
  // the address of the buffer that holds the page.
  EXPECT_TRUE(c.logged("W2000102C,20002000"));
}

TEST(FlashFactory, LoadsWithoutWritingFillTheSameBuffer) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  const auto first = flash_test::pattern(64, 1), second = flash_test::pattern(64, 2);
  c.flash->loadBuffer(first.data(), 64);
  // No write separates the loads, so this one must replace the first pattern, and page 0 must read
  // back as the second.
  c.flash->loadBuffer(second.data(), 64);
  c.flash->writePage(0);
  std::vector<std::uint8_t> back(64);
  c.flash->readPage(0, back.data());
  EXPECT_EQ(back, second);
}

}  // namespace
