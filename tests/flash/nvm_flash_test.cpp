// NVM controller (SAMD21/SAMR21) against the simulated board.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.h"
#include "flash/nvm_flash.h"

namespace {

using flash_test::OnBoard;
using flash_test::pattern;

// Driver page numbers start behind this many bytes: page 0 lies at 0x2000 in the flash image. With
// 64-byte pages the boot loader takes 0x2000 / 64 = 128 pages, which is why numPages() is 4096 -
// 128 = 3968.
constexpr std::size_t bootLoader = 0x2000;

TEST(NvmFlash, ErasesAndProgramsBehindTheBootLoaderOnly) {
  // The fill byte differs from the erased value 0xFF, so the image shows afterwards which bytes
  // were left alone and which were erased.
  OnBoard c({"--chip", "ATSAMD21G18A", "--no-extensions", "--flash-fill", "0x5a"});
  ASSERT_TRUE(c.flash);
  Flash& flash = *c.flash;
  ASSERT_EQ(flash.numPages(), 4096u - 128u);
  const auto before = c.board.flash();

  flash.eraseAll();
  const auto first = pattern(64, 1), second = pattern(64, 2), last = pattern(64, 3);
  flash.loadBuffer(first.data(), 64);
  flash.writePage(0);
  flash.loadBuffer(second.data(), 64);
  flash.writePage(1);
  flash.loadBuffer(last.data(), 64);
  flash.writePage(flash.numPages() - 1);

  const auto after = c.board.flash();
  // The image covers the whole chip, boot loader included, so offsets into it are absolute while
  // the page numbers given to the driver are not.
  ASSERT_EQ(after.size(), 0x40000u);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + bootLoader, before.begin()));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), after.begin() + bootLoader));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), after.begin() + bootLoader + 64));
  EXPECT_TRUE(std::equal(last.begin(), last.end(), after.end() - 64));
  // Driver pages 2 up to the last but one were erased and never written. A write that landed on
  // the wrong page would show here as a byte other than 0xFF.
  EXPECT_TRUE(std::all_of(after.begin() + bootLoader + 128, after.end() - 64,
                          [](std::uint8_t b) { return b == 0xFF; }));

  std::vector<std::uint8_t> back(64);
  flash.readPage(flash.numPages() - 1, back.data());
  EXPECT_EQ(back, last);

  // The two pages came from the two page buffers in turn.
  EXPECT_TRUE(c.logged("W2000402C,20005000"));
  EXPECT_TRUE(c.logged("W2000402C,20005040"));
}

TEST(NvmFlash, ChipEraseExtensionIsOneCommand) {
  OnBoard c({"--chip", "ATSAMD21J18A", "--flash-fill", "0x00"}, true);
  ASSERT_TRUE(c.samba.fastChipErase());
  const auto before = c.board.flash();
  const long sent = c.commands();
  c.flash->eraseAll();
  // One erase command, with the controller's error flags cleared before it
  // and read after it.
  EXPECT_EQ(c.commands(), sent + 4);
  // The command carries the address where erasing starts, which is the end of the boot loader. The
  // fill of 0x00 lets the checks below tell erased bytes from kept ones.
  EXPECT_TRUE(c.logged("X00002000"));
  const auto after = c.board.flash();
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + bootLoader, before.begin()));
  EXPECT_TRUE(std::all_of(after.begin() + bootLoader, after.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(NvmFlash, BufferWriteAndChecksumExtensions) {
  OnBoard c({"--chip", "ATSAMD21G18A"}, true);
  const auto block = pattern(4096, 9);
  c.flash->loadBuffer(block.data(), 4096);
  // The offset counts from the end of the boot loader, so 0x1000 lands at 0x2000 + 0x1000 =
  // 0x3000. The same sum gives the address in the checksum command below.
  ASSERT_TRUE(c.flash->writeBuffer(0x1000, 4096));
  const auto after = c.board.flash();
  EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin() + bootLoader + 0x1000));

  // The host computes the CRC byte by byte from a start value of 0. It has to equal what the
  // monitor computes over the flash, or verifying a good write would fail.
  std::uint16_t crc = 0;
  for (auto b : block) crc = c.flash->crc16AddByte(b, crc);
  EXPECT_EQ(c.flash->checksumBuffer(0x1000, 4096), crc);
  EXPECT_TRUE(c.logged("Z00003000,00001000"));
}

TEST(NvmFlash, RangeErrorsComeBeforeAnythingIsSent) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  std::uint8_t page[64];
  // Counted after the fixture has connected, so that only commands sent by the four refused calls
  // could change the number.
  const long sent = c.commands();
  EXPECT_THROW(c.flash->writePage(c.flash->numPages()), FlashPageError);
  EXPECT_THROW(c.flash->readPage(c.flash->numPages(), page), FlashPageError);
  // The chip has 16 lock regions, 0 to 15, so 16 is the first number out of range, just as
  // numPages() is the first page out of range.
  EXPECT_THROW(c.flash->setLockRegion(16, true), FlashRegionError);
  EXPECT_THROW(c.flash->getLockRegion(16), FlashRegionError);
  EXPECT_EQ(c.commands(), sent);
}

TEST(NvmFlash, LocksRegions) {
  OnBoard c({"--chip", "ATSAMD21G18A", "--no-extensions"});
  Flash& flash = *c.flash;
  flash.setLockRegion(3, true);
  EXPECT_EQ(c.board.stat_list("locked"), "[3]");
  EXPECT_TRUE(flash.getLockRegion(3));
  EXPECT_FALSE(flash.isLocked());  // region 0 only

  // Already locked: only the LOCK register is read.
  long sent = c.commands();
  flash.setLockRegion(3, true);
  EXPECT_EQ(c.commands(), sent + 1);

  // A locked region is not programmed, and the controller's lock error
  // says why.
  const std::uint32_t page = (3 * 16384 - 0x2000) / 64;
  const auto data = pattern(64, 4);
  flash.loadBuffer(data.data(), 64);
  EXPECT_THROW(flash.writePage(page), FlashLockError);
  std::vector<std::uint8_t> back(64);
  flash.readPage(page, back.data());
  // The page still reads as erased, so the refused write changed nothing.
  EXPECT_EQ(back, std::vector<std::uint8_t>(64, 0xFF));

  flash.setLockRegion(3, false);
  // That is 57344 / 2 = 28672 = 0x7000. The byte address 0xE000 lies past the start of region 3
  // but still inside it, as the region runs from 0xC000 to 0xFFFF.
  EXPECT_TRUE(c.logged("W4100401C,00007000"));  // (0x2000 + 3 * 16384) / 2
  EXPECT_EQ(c.board.stat_list("locked"), "[]");

  flash.lockAll();
  EXPECT_EQ(c.board.stat_list("locked"), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]");
  EXPECT_TRUE(flash.isLocked());
  flash.unlockAll();
  EXPECT_EQ(c.board.stat_list("locked"), "[]");
}

// Erasing or programming into a locked region fails with the lock error on
// every path: row by row, and through the monitor's erase and buffer-write
// commands. The region stays as it was.
TEST(NvmFlash, LockedRegionRefusesEraseAndBufferWrites) {
  for (const bool extensions : {false, true}) {
    SCOPED_TRACE(extensions ? "monitor extensions" : "row by row");
    std::vector<std::string> args = {"--chip", "ATSAMD21G18A", "--flash-fill", "0x00"};
    if (!extensions) args.push_back("--no-extensions");
    OnBoard c(args, extensions);
    // The argument is a bit mask: 0x4 has only bit 2 set.
    c.board.command("lock 0x4");  // region 2: 0x8000 to 0xBFFF
    EXPECT_THROW(c.flash->eraseAll(), FlashLockError);
    const auto after = c.board.flash();
    EXPECT_EQ(after[0x8000], 0x00);
    EXPECT_EQ(after[0x7FFF], 0xFF);  // the rows before it were erased
    if (extensions) {
      const auto block = pattern(4096, 3);
      c.flash->loadBuffer(block.data(), 4096);
      // The driver adds the boot loader's size again, so this offset of 0x6000 reaches 0x8000, the
      // first byte of the locked region.
      EXPECT_THROW(c.flash->writeBuffer(0x8000 - 0x2000, 4096), FlashLockError);
      // Coming right after a refused write, this also shows that the earlier lock error is not
      // reported a second time.
      EXPECT_TRUE(c.flash->writeBuffer(0, 4096));  // an unlocked range still works
    }
  }
}

TEST(NvmFlash, SecurityBit) {
  {
    OnBoard c({"--chip", "ATSAMD21G18A"});
    EXPECT_FALSE(c.flash->getSecurity());
    c.flash->setSecurity();
    EXPECT_EQ(c.board.stat("security"), 1);
    EXPECT_TRUE(c.flash->getSecurity());
    const long sent = c.commands();
    c.flash->setSecurity();  // already set: nothing but the check
    EXPECT_EQ(c.commands(), sent + 1);
  }
  {
    OnBoard c({"--chip", "ATSAMD21G18A", "--broken-security"});
    // The message is compared as well as the type, so EXPECT_THROW would not be enough here.
    try {
      c.flash->setSecurity();
      FAIL() << "no error";
    } catch (const NvmFlashCmdError& e) {
      EXPECT_STREQ(e.what(), "Error when setting security bit");
    }
  }
}

TEST(NvmFlash, BrownOutBits) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  Flash& flash = *c.flash;
  ASSERT_TRUE(flash.canBod() && flash.canBor() && flash.canBootFlash() && flash.getBootFlash());
  constexpr std::uint32_t bod33 = 0x40000834;
  // 0x12 is binary 1 0010: bit 1 enables the detector, and bits 3 and 4 hold the action field,
  // here 2. getBor() looks at bit 3, so it is false until setBor(true) turns the field into 3.
  c.board.poke(bod33, 0x12);  // enabled, action field 2
  EXPECT_TRUE(flash.getBod());
  EXPECT_FALSE(flash.getBor());
  flash.setBor(true);
  EXPECT_EQ(c.board.peek(bod33), 0x1Au);  // bit 3 set, bit 4 kept
  flash.setBor(false);
  EXPECT_EQ(c.board.peek(bod33), 0x02u);  // bits 3 and 4 cleared
  flash.setBod(false);
  EXPECT_EQ(c.board.peek(bod33), 0x00u);
  flash.setBod(true);
  EXPECT_EQ(c.board.peek(bod33), 0x02u);
}

TEST(NvmFlash, StuckControllerEndsInAnError) {
  OnBoard c({"--chip", "ATSAMD21G18A"});
  c.board.command("stuck on");
  const auto data = pattern(64, 5);
  c.flash->loadBuffer(data.data(), 64);
  // The clock starts after loadBuffer(), so only the wait inside writePage() is measured. The
  // lower bound shows that the driver waited its full timeout before giving up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(c.flash->writePage(0), FlashCmdError);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(NvmFlash::readyTimeoutMs));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
