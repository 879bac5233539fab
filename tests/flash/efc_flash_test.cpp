// EFC controller (AT91SAM7) against the simulated board.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "flash/efc_flash.h"

namespace {

using flash_test::OnBoard;
using flash_test::pattern;

// Exercises the EFC driver on one-plane and two-plane chips, checking the register writes in the
// board's log, the board's own state and the driver's answers. Absolute page and region numbers go
// in, and the tests confirm that they reach the right plane with plane-relative numbers. Errors
// from programming show up in a later driver call, so the order of calls in the lock test matters.
TEST(EfcFlash, ErasesBothPlanesAndProgramsAcrossTheBoundary) {
  OnBoard c({"--chip", "AT91SAM7S512", "--flash-fill", "0x5a"}, true);
  ASSERT_TRUE(c.flash);
  Flash& flash = *c.flash;
  ASSERT_EQ(flash.numPlanes(), 2u);
  flash.eraseAll();
  flash.eraseAuto(false);
  // The last page of plane 0, then the first and last pages of plane 1.
  const std::uint32_t pages[] = {1023, 1024, 2047};
  for (std::uint32_t page : pages) {
    const auto data = pattern(256, static_cast<std::uint8_t>(page));
    flash.loadBuffer(data.data(), 256);
    flash.writePage(page);
  }
  EXPECT_TRUE(c.logged("WFFFFFF64,5A03FF01"));  // page 1023 on plane 0
  EXPECT_TRUE(c.logged("WFFFFFF74,5A000001"));  // page 1024 is page 0 of plane 1

  const auto image = c.board.flash();
  // Comparing the whole array also catches stray writes and any page the erase missed, which would
  // still hold 0x5a.
  for (std::uint32_t page = 0; page < 2048; ++page) {
    const bool written = page == 1023 || page == 1024 || page == 2047;
    const auto expected = written ? pattern(256, static_cast<std::uint8_t>(page))
                                  : std::vector<std::uint8_t>(256, 0xFF);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + page * 256)) << page;
  }
  std::vector<std::uint8_t> back(256);
  flash.readPage(1024, back.data());
  EXPECT_EQ(back, pattern(256, 1024 & 0xFF));
}

TEST(EfcFlash, LocksRegionsOnTheirPlane) {
  OnBoard c({"--chip", "AT91SAM7S512"});
  Flash& flash = *c.flash;
  // With 64 pages to a region, a plane of 1024 pages has 16 regions. Region 20 is thus 20 - 16 = 4
  // on plane 1, and its first page 4 * 64 = 256 is the 0100 in the logged word.
  flash.setLockRegion(20, true);
  // Region 4 of plane 1, whose first plane-relative page is 256.
  EXPECT_TRUE(c.logged("WFFFFFF74,5A010002"));
  EXPECT_EQ(c.board.stat_list("locked"), "[20]");
  EXPECT_TRUE(flash.getLockRegion(20));
  // Region 4 has the same plane-relative number on plane 0, so it would read as locked if the
  // planes were mixed up.
  EXPECT_FALSE(flash.getLockRegion(4));
  EXPECT_TRUE(flash.isLocked());

  // Programming a locked page: the controller's lock error surfaces at the
  // next wait.
  const auto data = pattern(256, 1);
  flash.loadBuffer(data.data(), 256);
  // Page 1280, the first page of locked region 20.
  flash.writePage(1024 + 4 * 64);
  std::vector<std::uint8_t> back(256);
  EXPECT_THROW(flash.readPage(0, back.data()), FlashLockError);

  flash.unlockAll();
  EXPECT_EQ(c.board.stat_list("locked"), "[]");
  EXPECT_FALSE(flash.isLocked());
  // 2048 pages in regions of 64 make 32 regions, so 32 and page 2048 are the first numbers out of
  // range.
  EXPECT_THROW(flash.setLockRegion(32, true), FlashRegionError);
  EXPECT_THROW(flash.writePage(2048), FlashPageError);
}

TEST(EfcFlash, SecurityAndOptionBits) {
  {
    OnBoard c({"--chip", "AT91SAM7SE512"});
    Flash& flash = *c.flash;
    ASSERT_TRUE(flash.canBootFlash());
    flash.setBod(true);
    flash.setBor(true);
    flash.setBootFlash(true);
    EXPECT_EQ(c.board.stat("gpnvm"), 0b111);
    EXPECT_TRUE(flash.getBod() && flash.getBor() && flash.getBootFlash());
    flash.setBor(false);
    // Clearing BOR takes away bit 1 and leaves the other two options set.
    EXPECT_EQ(c.board.stat("gpnvm"), 0b101);
    EXPECT_FALSE(flash.getSecurity());
    flash.setSecurity();
    EXPECT_TRUE(flash.getSecurity());
  }
  {
    OnBoard c({"--chip", "AT91SAM7S256"});
    EXPECT_FALSE(c.flash->canBootFlash());
    // The unchanged count proves that both calls return without any traffic to the chip when it
    // has no boot option.
    const long sent = c.commands();
    c.flash->setBootFlash(true);
    EXPECT_FALSE(c.flash->getBootFlash());
    EXPECT_EQ(c.commands(), sent);
  }
}

TEST(EfcFlash, ControllerThatNeverGetsReadyFails) {
  OnBoard c({"--chip", "AT91SAM7S256"});
  c.board.command("stuck on");
  EXPECT_THROW(c.flash->eraseAll(), FlashCmdError);
  // The high count shows that the driver kept polling before it gave up, rather than failing on
  // the first busy status.
  EXPECT_EQ(c.board.stat("commands") > 500, true);
}

}  // namespace
