// EEFC controller (SAM3, SAM4S, SAM9XE) against the simulated board.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "flash/eefc_flash.h"

namespace {

using flash_test::OnBoard;
using flash_test::pattern;

// Runs the EEFC driver against simulated boards and compares what the driver reports with what the
// board logged or holds. The two page helpers take one page through the driver: a write fills the
// buffer first and then programs it, while a read sizes its result by the chip's page size. The
// tests cover plane selection, lock bits, option bits and a controller that stays busy. Each
// scenario starts its own board, so no contents or locks carry over.
void write_page(Flash& flash, std::uint32_t page, std::uint8_t seed) {
  const auto data = pattern(flash.pageSize(), seed);
  flash.loadBuffer(data.data(), static_cast<std::uint16_t>(data.size()));
  flash.writePage(page);
}

std::vector<std::uint8_t> read_page(Flash& flash, std::uint32_t page) {
  std::vector<std::uint8_t> data(flash.pageSize());
  flash.readPage(page, data.data());
  return data;
}

TEST(EefcFlash, ProgramsBothPlanesWithAndWithoutPageErase) {
  OnBoard c({"--chip", "ATSAM3X8", "--flash-fill", "0x5a"}, true);
  ASSERT_TRUE(c.flash);
  EXPECT_EQ(c.samba.chipId(), 0x284E0A60u);  // found through the second ID register
  Flash& flash = *c.flash;

  // Erase-before-write is on after construction: the old contents go.
  write_page(flash, 1023, 1);
  write_page(flash, 1024, 2);
  EXPECT_TRUE(c.logged("W400E0A04,5A03FF03"));
  EXPECT_TRUE(c.logged("W400E0C04,5A000003"));  // plane 1, page 0
  EXPECT_EQ(read_page(flash, 1023), pattern(256, 1));
  EXPECT_EQ(read_page(flash, 1024), pattern(256, 2));

  flash.eraseAll();
  flash.eraseAuto(false);
  write_page(flash, 2047, 3);
  // Page 2047 is page 2047 - 1024 = 1023 (0x3FF) of plane 1. The last byte is 01 instead of 03
  // because erase-before-write is now off.
  EXPECT_TRUE(c.logged("W400E0C04,5A03FF01"));
  EXPECT_EQ(read_page(flash, 2047), pattern(256, 3));
  const auto image = c.board.flash();
  // The last 256 bytes are page 2047. All before it must be erased, including pages 1023 and 1024
  // written earlier and the 0x5a fill.
  EXPECT_TRUE(std::all_of(image.begin(), image.end() - 256, [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(EefcFlash, LockBitsBeyondTheFirstResultWord) {
  OnBoard c({"--chip", "ATSAM4S16"}, true);
  Flash& flash = *c.flash;
  ASSERT_EQ(flash.lockRegions(), 128u);
  flash.setLockRegion(100, true);
  EXPECT_EQ(c.board.stat_list("locked"), "[100]");
  EXPECT_TRUE(flash.getLockRegion(100));
  EXPECT_FALSE(flash.getLockRegion(99));
  // Region 100 is 3 * 32 + 4, bit 4 of the fourth 32-bit word. A driver that looked at the first
  // word alone would confuse it with region 4.
  EXPECT_FALSE(flash.getLockRegion(4));
  EXPECT_TRUE(flash.isLocked());
  flash.setLockRegion(100, false);
  EXPECT_FALSE(flash.isLocked());

  // Programming a locked page reports the lock error at the next wait.
  flash.setLockRegion(0, true);
  const auto data = pattern(512, 1);
  flash.loadBuffer(data.data(), 512);
  flash.writePage(0);
  // Region 1 is not locked itself; the query throws because of the failed write to page 0 before
  // it.
  EXPECT_THROW(flash.getLockRegion(1), FlashLockError);
}

TEST(EefcFlash, OptionBitsDependOnBrownOutControl) {
  {
    OnBoard c({"--chip", "ATSAM9XE512"});
    Flash& flash = *c.flash;
    ASSERT_TRUE(flash.canBod() && flash.canBor());
    flash.setBootFlash(true);
    EXPECT_EQ(c.board.stat("gpnvm"), 0b1000);
    flash.setBod(true);
    flash.setBor(true);
    // The two brown-out options add bits 1 and 2 to the boot bit, bit 3.
    EXPECT_EQ(c.board.stat("gpnvm"), 0b1110);
    EXPECT_TRUE(flash.getBootFlash() && flash.getBod() && flash.getBor());
    flash.setSecurity();
    EXPECT_TRUE(flash.getSecurity());
  }
  {
    OnBoard c({"--chip", "ATSAM3S4"});
    Flash& flash = *c.flash;
    EXPECT_FALSE(flash.canBod() || flash.canBor());
    flash.setBootFlash(true);
    EXPECT_EQ(c.board.stat("gpnvm"), 0b10);
    EXPECT_TRUE(flash.getBootFlash());
    // Without brown-out control the boot choice sits in bit 1, so this call must change nothing or
    // it could disturb the boot setting.
    flash.setBod(true);
    EXPECT_FALSE(flash.getBod());
    EXPECT_EQ(c.board.stat("gpnvm"), 0b10);
    flash.setBootFlash(false);
    EXPECT_FALSE(flash.getBootFlash());
  }
}

TEST(EefcFlash, ControllerThatNeverGetsReadyFails) {
  OnBoard c({"--chip", "ATSAM4S4"});
  c.board.command("stuck on");
  EXPECT_THROW(c.flash->eraseAll(), FlashCmdError);
}

}  // namespace
