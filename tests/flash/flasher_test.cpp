/*
 * Checks Flasher by running it against a flash controller held in host memory, with a scripted
 * monitor on a pty behind the Samba link. Each test builds a Rig, which joins one of two shared
 * links to a fresh RecordingFlash and collects the progress calls; the test then runs an operation
 * and compares memory, recorded calls and progress with fixed expectations. The link decides the
 * path taken: without extensions images go page by page, with them in blocks through the buffer.
 * The links are connected once, before the first test, and outlive every Rig.
 */
#include "flash/flasher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flash/file_error.h"
#include "flash/samba.h"
#include "flasher_recording_flash.h"
#include "flasher_monitor_script.h"

namespace {

using flasher_support::RecordingFlash;
using flasher_support::MonitorScript;
using Calls = std::vector<std::pair<int, int>>;

// One monitor link without extensions and one announcing all three; the
// handshakes cost half a second each, so the suite shares them.
struct Link {
  // The monitor's thread is already running when the body starts, so it can answer the handshake
  // that connect performs.
  explicit Link(const std::string& version) : monitor(version, flasher_support::samd21_words()) {
    samba.connect(monitor.path(), 115200);
  }
  // Declared before samba so that it is destroyed after it: the monitor still serves the pty while
  // the Samba object goes away.
  MonitorScript monitor;
  Samba samba;
};

class FlasherTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. The bracketed letters in the
  // version text are what announces the extensions; the two links differ in nothing else.
  static void SetUpTestSuite() {
    plain = new Link("v2.0 Dec 18 2026 12:00:00");
    extended = new Link("v2.0 [Arduino:XYZ] Dec 18 2026 12:00:00");
  }
  static void TearDownTestSuite() {
    delete plain;
    delete extended;
  }

  // A Flasher over a recording controller of `pages` 64-byte pages.
  struct Rig {
    // The callback captures this, so a Rig must stay where it was built. The member order matters
    // too: calls and as_base are ready before flasher is constructed and are destroyed after it.
    Rig(Link& link, std::uint32_t pages)
        : flash(std::make_shared<RecordingFlash>(link.samba, pages)),
          as_base(flash),
          flasher(link.samba, as_base, [this](int done, int total) {
            calls.emplace_back(done, total);
          }) {}
    std::shared_ptr<RecordingFlash> flash;
    std::shared_ptr<Flash> as_base;
    Calls calls;
    Flasher flasher;
  };

  static Link* plain;
  static Link* extended;
};

Link* FlasherTest::plain = nullptr;
Link* FlasherTest::extended = nullptr;

// Byte i is i * 7 + seed modulo 256, so seed 1 gives 1, 8, 15 and so on. The pattern repeats only
// every 256 bytes, so any four consecutive 64-byte pages differ and a swapped neighbour would
// show.
std::string image_of(std::size_t size, unsigned seed = 1) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return image;
}

TEST_F(FlasherTest, WriteReportsProgressAndProgramsTheImage) {
  struct Case {
    const char* name;
    bool extensions;
    std::size_t size;
    Calls progress;
    std::vector<std::uint16_t> loads;
  };
  // 200 bytes need 4 pages, and the last load carries 200 - 192 = 8 bytes; as a block they are
  // padded to 4 * 64 = 256. 10000 bytes need 157 pages, or 10048 bytes: two blocks of 4096 and one
  // of 1856, with progress counted in pages, 64 to a block. The 25-page image reports every second
  // page and then the final 25. An empty image still reports once page by page, but not at all in
  // blocks.
  const std::vector<Case> cases = {
      {"200 bytes, page by page", false, 200, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}},
       {64, 64, 64, 8}},
      {"200 bytes, one zero-padded block", true, 200, {{4, 4}}, {256}},
      {"empty, page by page", false, 0, {{0, 0}}, {}},
      {"empty, blocks", true, 0, {}, {}},
      {"25 pages step by 2", false, 25 * 64,
       {{0, 25}, {2, 25}, {4, 25}, {6, 25}, {8, 25}, {10, 25}, {12, 25}, {14, 25}, {16, 25},
        {18, 25}, {20, 25}, {22, 25}, {24, 25}, {25, 25}},
       std::vector<std::uint16_t>(25, 64)},
      {"10000 bytes in three blocks", true, 10000, {{64, 157}, {128, 157}, {157, 157}},
       {4096, 4096, 1856}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case keeps the recorded calls apart, although the links are
    // shared.
    Rig rig(c.extensions ? *extended : *plain, 256);
    const std::string image = image_of(c.size);
    std::istringstream stream(image);
    rig.flasher.write(stream);
    EXPECT_EQ(rig.calls, c.progress);
    EXPECT_EQ(rig.flash->loads, c.loads);
    // Only the image's own bytes are compared, because page by page the rest of the last page
    // comes from whatever the buffer held.
    EXPECT_EQ(std::string(rig.flash->memory.begin(), rig.flash->memory.begin() + c.size), image);
    if (c.extensions) {
      EXPECT_TRUE(rig.flash->pagesWritten.empty());
      // The padding of the last block is zeros.
      const std::size_t end = (c.size + 63) / 64 * 64;
      for (std::size_t i = c.size; i < end; ++i) EXPECT_EQ(rig.flash->memory[i], 0) << i;
    } else {
      // Rounds up to whole pages: 200 bytes give 263 / 64 = 4, and an empty image gives 0.
      EXPECT_EQ(rig.flash->pagesWritten.size(), (c.size + 63) / 64);
    }
  }
}

// Eight pages hold 512 bytes, so 513 must be refused on both paths, by write and by verify, with
// no load and no progress call. An image of exactly 512 bytes then passes, which pins the limit as
// inclusive.
TEST_F(FlasherTest, ImageOnePageTooLargeFailsBeforeAnythingIsWritten) {
  for (Link* link : {plain, extended}) {
    Rig rig(*link, 8);
    std::istringstream stream(image_of(8 * 64 + 1));
    EXPECT_THROW(rig.flasher.write(stream), FileSizeError);
    EXPECT_THROW(rig.flasher.verify(stream), FileSizeError);
    EXPECT_TRUE(rig.flash->loads.empty());
    EXPECT_TRUE(rig.calls.empty());
    std::istringstream fits(image_of(8 * 64));
    EXPECT_NO_THROW(rig.flasher.write(fits));
  }
}

TEST_F(FlasherTest, VerifyFindsADifferenceInAnyPage) {
  for (Link* link : {plain, extended}) {
    // Byte 0 opens the first page and byte 199 ends the partly filled last one, so a check that
    // skipped either end would fail here.
    for (const std::size_t differing : {std::size_t{0}, std::size_t{199}}) {
      SCOPED_TRACE(differing);
      Rig rig(*link, 256);
      const std::string image = image_of(200);
      std::istringstream stream(image);
      rig.flasher.write(stream);
      std::istringstream same(image);
      EXPECT_TRUE(rig.flasher.verify(same));
      std::string other = image;
      // Flipping one bit guarantees a changed byte whatever the image holds there.
      other[differing] ^= 0x01;
      std::istringstream changed(other);
      EXPECT_FALSE(rig.flasher.verify(changed));
    }
  }
}

TEST_F(FlasherTest, VerifyReportsProgressOnlyPageByPage) {
  for (Link* link : {plain, extended}) {
    Rig rig(*link, 256);
    std::istringstream stream(image_of(200));
    rig.flasher.write(stream);
    // Drops the progress of the write, so that only calls made by verify are compared.
    rig.calls.clear();
    // The stream was read by write. Its state flags are cleared before the seek, since seekg does
    // nothing on a stream whose failbit is set.
    stream.clear();
    stream.seekg(0);
    EXPECT_TRUE(rig.flasher.verify(stream));
    const Calls expected = link == plain ? Calls{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}} : Calls{};
    EXPECT_EQ(rig.calls, expected);
  }
}

TEST_F(FlasherTest, ReadCopiesFlashIntoTheStream) {
  Rig rig(*plain, 20);
  const std::string image = image_of(20 * 64, 5);
  // Fills the flash directly, so the test of reading does not depend on write.
  std::copy(image.begin(), image.end(), rig.flash->memory.begin());

  std::ostringstream part;
  // 200 bytes span 4 pages, which is the total reported, yet the output is cut at byte 200 instead
  // of running to the page end at 256.
  rig.flasher.read(part, 200);
  EXPECT_EQ(part.str(), image.substr(0, 200));
  EXPECT_EQ(rig.calls.front(), std::make_pair(0, 4));
  EXPECT_EQ(rig.calls.back(), std::make_pair(4, 4));

  std::ostringstream whole;
  // A size of 0 means the whole flash, here 20 * 64 = 1280 bytes; one byte more than that is
  // refused below.
  rig.flasher.read(whole, 0);
  EXPECT_EQ(whole.str(), image);

  std::ostringstream too_much;
  EXPECT_THROW(rig.flasher.read(too_much, 20 * 64 + 1), FileSizeError);

  std::ostringstream broken;
  // With badbit set every write to the stream fails, which has to surface as an error and not as a
  // silently missing file.
  broken.setstate(std::ios::badbit);
  EXPECT_THROW(rig.flasher.read(broken, 64), FileShortError);
}

TEST_F(FlasherTest, LockTakesARegionListOrEveryRegion) {
  struct Case {
    std::string list;
    bool enable;
    std::vector<std::pair<std::uint32_t, bool>> calls;
  };
  std::vector<std::pair<std::uint32_t, bool>> all;
  for (std::uint32_t r = 0; r < 16; ++r) all.emplace_back(r, true);
  // Numbers follow C notation: 0x3 is hexadecimal, 010 is octal 8, and the space before 2 is
  // skipped. Regions are handled in list order, an empty list stands for all 16, and text without
  // digits counts as region 0.
  const std::vector<Case> cases = {
      {"1,0x3", true, {{1, true}, {3, true}}},
      {"", true, all},
      {"010, 2", false, {{8, false}, {2, false}}},
      {"x", true, {{0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Rig rig(*plain, 256);
    rig.flasher.lock(c.list, c.enable);
    EXPECT_EQ(rig.flash->lockCalls, c.calls);
  }
  Rig rig(*plain, 256);
  // Region 16 is the first one out of range on a controller with 16 regions.
  EXPECT_THROW(rig.flasher.lock("16", true), FlashRegionError);
}

TEST_F(FlasherTest, InfoDescribesChipGeometryLocksAndFeatures) {
  // 4096 pages of 64 bytes give the 256KB below. The address 8192 is the controller's 0x2000 in
  // decimal, while the chip ID is printed in hexadecimal without a prefix.
  Rig rig(*plain, 4096);
  EXPECT_EQ(rig.flasher.info(plain->samba),
            "Device       : RECORDER\n"
            "Chip ID      : 10010005\n"
            "Version      : v2.0 Dec 18 2026 12:00:00\n"
            "Address      : 8192\n"
            "Pages        : 4096\n"
            "Page Size    : 64 bytes\n"
            "Total Size   : 256KB\n"
            "Planes       : 1\n"
            "Lock Regions : 16\n"
            "Locked       : none\n"
            "Security     : false\n"
            "BOD          : true\n"
            "BOR          : false\n");

  Rig locked(*extended, 4096);
  // Locked out of order on purpose: the text must list the regions in ascending order. The feature
  // lines appear only on the link that announces extensions.
  locked.flasher.lock("3,1,15", true);
  const std::string text = locked.flasher.info(extended->samba);
  EXPECT_NE(text.find("Locked       : 1,3,15\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version      : v2.0 [Arduino:XYZ] Dec 18 2026 12:00:00\n"),
            std::string::npos);
  EXPECT_NE(text.find("BOR          : false\n"
                      "Feature      : FAST_CHIP_ERASE\n"
                      "Feature      : FAST_MULTI_PAGE_WRITE\n"
                      "Feature      : CAN_CHECKSUM_MEMORY_BUFFER\n"),
            std::string::npos)
      << text;
}

// Each kind of call is recorded in its own field, so this pins one eraseAll and a single
// eraseAuto(false).
TEST_F(FlasherTest, EraseErasesAllThenTurnsOffPageErase) {
  Rig rig(*plain, 16);
  rig.flasher.erase();
  EXPECT_EQ(rig.flash->eraseAllCalls, 1);
  EXPECT_EQ(rig.flash->eraseAutoCalls, std::vector<bool>{false});
}

// Owns a fresh directory under /tmp and removes it with all its contents on destruction, also when
// an assertion ends the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/flasher_test_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& contents) const {
    const std::string path = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the contents are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(FlasherTest, FileVariantsWorkOnRealFiles) {
  for (Link* link : {plain, extended}) {
    TempDir dir;
    Rig rig(*link, 64);
    const std::string image = image_of(1000, 3);
    const std::string path = dir.file("image.bin", image);
    rig.flasher.write(path);
    EXPECT_TRUE(rig.flasher.verify(path));
    // Seeds 3 and 4 make every byte differ by one, while the size stays the same.
    EXPECT_FALSE(rig.flasher.verify(dir.file("other.bin", image_of(1000, 4))));

    const std::string back = dir.path() + "/back.bin";
    // 1000 bytes are 15 full pages and 40 bytes of a sixteenth, so the file must end inside a
    // page.
    rig.flasher.read(back, 1000);
    std::ifstream in(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
  }
}

TEST_F(FlasherTest, FileErrorsCarryTheSystemText) {
  Rig rig(*plain, 64);
  try {
    rig.flasher.write("/nonexistent/image.bin");
    FAIL() << "no error";
  } catch (const FileOpenError& e) {
    EXPECT_EQ(e.errorNumber(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  EXPECT_THROW(rig.flasher.verify("/nonexistent/image.bin"), FileOpenError);
  EXPECT_THROW(rig.flasher.read("/nonexistent/dir/back.bin", 64), FileOpenError);
  // A pipe opens but cannot be sized.
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing does not block on Linux, and it keeps a writer present,
  // so the flasher's own open for reading returns at once instead of waiting.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  try {
    rig.flasher.write(fifo);
    FAIL() << "no error";
  } catch (const FileIoError& e) {
    EXPECT_EQ(e.errorNumber(), ESPIPE);
    EXPECT_STREQ(e.what(), "Illegal seek");
  }
  ::close(writer);
  EXPECT_TRUE(rig.flash->loads.empty());
  EXPECT_STREQ(FileSizeError().what(), "file operation exceeds flash size");
  EXPECT_STREQ(FileShortError().what(), "short write");
}

}  // namespace
