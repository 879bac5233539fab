// NVM controller (SAMD21/SAMR21) against the simulated board.
#include <gtest/gtest.h>

#include <numeric>

#include "flash/flash_factory.h"
#include "flash/nvm_flash.h"
#include "flash/samba.h"
#include "board_process.h"

namespace {

using flash_test::BoardProcess;

struct Connected {
  explicit Connected(std::vector<std::string> args) : board(std::move(args)) {
    samba.connect(board.path());
    flash = FlashFactory().create(samba, samba.chipId());
  }
  BoardProcess board;
  Samba samba;
  std::shared_ptr<Flash> flash;
};

TEST(NvmFlash, ProgramsAndReadsBackPages) {
  Connected c({"--chip", "ATSAMD21G18A", "--no-extensions"});
  ASSERT_TRUE(c.flash);
  EXPECT_EQ(c.flash->name(), "ATSAMD21G18A");
  EXPECT_EQ(c.flash->numPages(), 4096u - 128u);
  std::vector<std::uint8_t> page(64);
  std::iota(page.begin(), page.end(), 1);
  c.flash->loadBuffer(page.data(), 64);
  c.flash->writePage(0);
  std::vector<std::uint8_t> back(64);
  c.flash->readPage(0, back.data());
  EXPECT_EQ(back, page);
}

}  // namespace
