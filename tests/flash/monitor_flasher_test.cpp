/*
 * Tests MonitorFlasher from connect to disconnect against a scripted monitor on a pty, with the
 * real controller code for the chip in between. What the flasher reads comes from the monitor's
 * word map, prepared before the monitor is built; what it writes lands in that map, where the
 * tests wait for it. The recurring rule is that operations on the chip are refused unless a
 * connect has succeeded and still holds. A table of all such operations is run both before
 * connecting and after disconnecting.
 */
#include "flash/monitor_flasher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flasher_monitor_script.h"
#include "support/pty_pair.h"
#include "support/error_text.h"

namespace {

using test_support::error_of;

using flasher_support::MonitorScript;
using sorvanta_comm::MonitorFlasher;

// Every operation that needs the chip, as one table.
std::vector<std::pair<const char*, std::function<void(MonitorFlasher&)>>> chip_operations() {
  // The calls are wrapped in functions so that they run only when the loop invokes them. The
  // missing paths are deliberate: the connection has to be checked before the file is opened, or a
  // file error would appear instead of the expected text.
  return {
      {"erase", [](MonitorFlasher& m) { m.erase(); }},
      {"write path", [](MonitorFlasher& m) { m.write("/nonexistent"); }},
      {"write stream", [](MonitorFlasher& m) {
         std::istringstream s("abc");
         m.write(s);
       }},
      {"read path", [](MonitorFlasher& m) { m.read("/tmp/never-written.bin", 64); }},
      {"read stream", [](MonitorFlasher& m) {
         std::ostringstream s;
         m.read(s, 64);
       }},
      {"verify path", [](MonitorFlasher& m) { m.verify("/nonexistent"); }},
      {"verify stream", [](MonitorFlasher& m) {
         std::istringstream s("abc");
         m.verify(s);
       }},
      {"reset", [](MonitorFlasher& m) { m.reset(); }},
      {"info", [](MonitorFlasher& m) { m.info(); }},
      {"set_boot_flash", [](MonitorFlasher& m) { m.set_boot_flash(true); }},
      {"set_bod", [](MonitorFlasher& m) { m.set_bod(true); }},
      {"set_bor", [](MonitorFlasher& m) { m.set_bor(false); }},
      {"set_security", [](MonitorFlasher& m) { m.set_security(); }},
      {"lock", [](MonitorFlasher& m) { m.lock(""); }},
      {"unlock", [](MonitorFlasher& m) { m.unlock("1"); }},
  };
}

void expect_refuses_chip_operations(MonitorFlasher& flasher) {
  for (const auto& entry : chip_operations())
    EXPECT_EQ(error_of([&] { entry.second(flasher); }), "Not connected to device") << entry.first;
}

// Without a connection the chip ID is 0, disconnect is harmless, and the progress callback is
// never reached.
TEST(MonitorFlasherTest, RefusesChipOperationsBeforeConnect) {
  int progress_calls = 0;
  MonitorFlasher flasher([&](int, int) { ++progress_calls; });
  expect_refuses_chip_operations(flasher);
  EXPECT_FALSE(flasher.is_connected());
  EXPECT_EQ(flasher.get_chip_id(), 0);
  EXPECT_NO_THROW(flasher.disconnect());
  EXPECT_EQ(progress_calls, 0);
}

TEST(MonitorFlasherTest, TimerMeasuresSecondsOnTheSystemClock) {
  MonitorFlasher flasher(nullptr);
  flasher.timer_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const float seconds = flasher.timer_stop();
  // The lower bound sits one millisecond under the 30 ms sleep; the upper one is wide enough for a
  // heavily loaded machine.
  EXPECT_GE(seconds, 0.029f);
  EXPECT_LT(seconds, 5.0f);
}

TEST(MonitorFlasherTest, SilentPortFailsAfterBothAttempts) {
  // Nothing answers on the master side, so the handshake gets no reply. The error must name the
  // port.
  test_support::PtyPair pty;
  MonitorFlasher flasher(nullptr);
  EXPECT_EQ(error_of([&] { flasher.connect(pty.path(), false); }),
            "Failed to connect to device on port " + pty.path());
  EXPECT_FALSE(flasher.is_connected());
}

TEST(MonitorFlasherTest, ConnectsIdentifiesDescribesAndDisconnects) {
  auto words = flasher_support::samd21_words();
  // 0xFFF5 ends in binary 0101, so bits 1 and 3 are the clear ones. The map is copied into the
  // monitor, so words must be set before it is built.
  words[0x41004020] = 0xFFF5;      // NVMCTRL LOCK: regions 1 and 3 locked (bit clear)
  words[0x40000834] = 0x00000002;  // BOD33: detection on, no reset action
  MonitorScript monitor("v2.0 [Arduino:XZ] Dec 18 2026", words);
  MonitorFlasher flasher(nullptr);
  flasher.connect(monitor.path(), false);
  EXPECT_TRUE(flasher.is_connected());
  EXPECT_EQ(flasher.get_chip_id(), 0x10010005);
  // 3968 pages of 64 bytes make 248KB, which is 256KB less the 8192 bytes below the start address.
  // The version announces X and Z but not Y, so FAST_MULTI_PAGE_WRITE is absent from the features.
  EXPECT_EQ(flasher.info(),
            "Device       : ATSAMD21G18A\n"
            "Chip ID      : 10010005\n"
            "Version      : v2.0 [Arduino:XZ] Dec 18 2026\n"
            "Address      : 8192\n"
            "Pages        : 3968\n"
            "Page Size    : 64 bytes\n"
            "Total Size   : 248KB\n"
            "Planes       : 1\n"
            "Lock Regions : 16\n"
            "Locked       : 1,3\n"
            "Security     : false\n"
            "Boot Flash   : true\n"
            "BOD          : true\n"
            "BOR          : false\n"
            "Feature      : FAST_CHIP_ERASE\n"
            "Feature      : CAN_CHECKSUM_MEMORY_BUFFER\n");
  flasher.disconnect();
  EXPECT_FALSE(flasher.is_connected());
  expect_refuses_chip_operations(flasher);
}

// A second connect that finds an unsupported chip must not leave the object
// claiming a connection to the controller it just dropped.
TEST(MonitorFlasherTest, FailedReconnectLeavesTheObjectNotConnected) {
  MonitorScript samd21("v2.0 Dec 18 2026", flasher_support::samd21_words());
  MonitorScript unknown("v2.0 Dec 18 2026", flasher_support::unsupported_words());
  MonitorFlasher flasher(nullptr);
  EXPECT_EQ(error_of([&] { flasher.connect(unknown.path(), false); }),
            "Flash for chip ID is not supported");
  EXPECT_FALSE(flasher.is_connected());
  // The ID that was read stays available after the failure, although the object is not connected.
  EXPECT_EQ(flasher.get_chip_id(), 0x10010100);

  // The same failure is now repeated from a connected state, where the earlier controller must not
  // remain usable.
  flasher.connect(samd21.path(), false);
  ASSERT_TRUE(flasher.is_connected());
  EXPECT_EQ(error_of([&] { flasher.connect(unknown.path(), false); }),
            "Flash for chip ID is not supported");
  EXPECT_FALSE(flasher.is_connected());
  EXPECT_EQ(error_of([&] { flasher.erase(); }), "Not connected to device");
}

// The option-bit setters and the lock lists go to the chip's controller.
TEST(MonitorFlasherTest, OptionBitsAndLocksReachTheController) {
  constexpr std::uint32_t kBod33 = 0x40000834, kCtrlA = 0x41004000, kAddr = 0x4100401C;
  auto words = flasher_support::samd21_words();
  words[0x41004014] = 0x01;        // INTFLAG: ready
  words[0x41004020] = 0xFFF5;      // LOCK: regions 1 and 3 locked
  words[kBod33] = 0x00000012;      // detection on, action bit 4 set
  MonitorScript monitor("v2.0 Dec 18 2026", words);
  MonitorFlasher flasher(nullptr);
  flasher.connect(monitor.path(), false);

  // Each setter must change its own bits and keep the others. Setting BOR adds bit 3, 0x12 to
  // 0x1A; clearing BOD removes bit 1, leaving 0x18; clearing BOR removes bits 3 and 4, leaving 0.
  flasher.set_bor(true);
  EXPECT_EQ(monitor.await_word(kBod33, 0x1Au), 0x1Au);
  flasher.set_bod(false);
  EXPECT_EQ(monitor.await_word(kBod33, 0x18u), 0x18u);
  flasher.set_bor(false);
  EXPECT_EQ(monitor.await_word(kBod33, 0x00u), 0x00u);

  // The lock command is 0xA540 and the unlock command 0xA541, both written to the control
  // register.
  flasher.lock("5");
  EXPECT_EQ(monitor.await_word(kCtrlA, 0xA540u), 0xA540u);
  // A region is 256KB / 16 = 16384 bytes. The address register counts 16-bit words, hence the
  // halving: region 5 gives 0xB000 and region 3 gives 0x7000. The map keeps only the last value
  // written, so after several unlocks it shows the final region.
  constexpr std::uint32_t kRegion5 = (0x2000u + 5 * 16384) / 2;
  constexpr std::uint32_t kRegion3 = (0x2000u + 3 * 16384) / 2;
  EXPECT_EQ(monitor.await_word(kAddr, kRegion5), kRegion5);
  flasher.unlock("");  // regions 1 and 3 are the locked ones: 3 is unlocked last
  EXPECT_EQ(monitor.await_word(kCtrlA, 0xA541u), 0xA541u);
  EXPECT_EQ(monitor.await_word(kAddr, kRegion3), kRegion3);

  // The security bit never reads back as set on this monitor.
  EXPECT_EQ(error_of([&] { flasher.set_security(); }), "Error when setting security bit");
  EXPECT_NO_THROW(flasher.set_boot_flash(false));
}

}  // namespace
