// The monitor client against a monitor scripted by the test: command bytes,
// handshake, chip identification, short replies, trace lines, CRC.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "flash/samba.h"
#include "scripted_monitor.h"

namespace {

using flash_test::ScriptedMonitor;
using std::chrono::steady_clock;

std::shared_ptr<serial::Serial> open_port(const std::string& path) {
  // Reads and writes get 1000 ms each whatever their length, since both per-byte multipliers are
  // 0. The maximum inter-byte value keeps a pause between two bytes from ending a read early.
  return std::make_shared<serial::Serial>(path, 921600,
                                          serial::Timeout{serial::Timeout::max(), 1000, 0, 1000, 0});
}

// Waits until the monitor has seen `expected` (writes have no reply to wait for).
std::string received_when(ScriptedMonitor& monitor, const std::string& expected) {
  // The limit matters only when the bytes are wrong or missing, since a match ends the loop at
  // once.
  const auto deadline = steady_clock::now() + std::chrono::seconds(2);
  std::string seen = monitor.received();
  while (seen != expected && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = monitor.received();
  }
  // On a timeout the text seen so far is returned, so the caller's EXPECT_EQ fails and prints the
  // difference.
  return seen;
}

// A client attached to its own monitor with no handshake scripted first; tests that want the
// handshake call init() themselves. The monitor is declared before the client, so it is built
// first and destroyed last, and the client never outlives the other end of its port.
struct Attached {
  explicit Attached(bool usb = true) { samba.attach(open_port(monitor.path()), usb); }
  ScriptedMonitor monitor;
  Samba samba;
};

TEST(SambaCommands, SendsExactTexts) {
  struct Case {
    const char* name;
    std::function<void(Samba&)> op;
    std::string bytes;
  };
  // These bytes follow the "S" command raw, without a closing "#". The scripted monitor counts
  // them off by the length in the command, so they are recorded but not parsed as a command.
  const std::string data = "\x01\x02\x03\x04";
  const Case cases[] = {
      {"writeByte", [](Samba& s) { s.writeByte(0x20001234, 0xAB); }, "O20001234,AB#"},
      {"readByte", [](Samba& s) { s.readByte(0x41004014); }, "o41004014,4#"},
      {"writeWord", [](Samba& s) { s.writeWord(0x20001234, 0xDEADBEEF); }, "W20001234,DEADBEEF#"},
      {"readWord", [](Samba& s) { s.readWord(0xE000ED00); }, "wE000ED00,4#"},
      {"go", [](Samba& s) { s.go(0x20004020); }, "G20004020#"},
      {"read 32", [](Samba& s) { std::uint8_t b[32]; s.read(0x2000, b, 32); }, "R00002000,00000020#"},
      {"read 48", [](Samba& s) { std::uint8_t b[48]; s.read(0x2000, b, 48); }, "R00002000,00000030#"},
      // A power of two above 32 on a USB link: the first byte travels alone.
      {"read 64", [](Samba& s) { std::uint8_t b[64]; s.read(0x2000, b, 64); },
       "o00002000,4#R00002001,0000003F#"},
      {"write", [&](Samba& s) { s.write(0x20005000, reinterpret_cast<const std::uint8_t*>(data.data()), 4); },
       "S20005000,00000004#" + data},
  };
  Attached a;
  // Only block reads need a scripted answer. In "R00002000,00000020" the length starts at
  // character 10, so the reply is 0x20 = 32 filler bytes. Other commands fall back to the
  // monitor's defaults, where an unset word reads as 0.
  a.monitor.set_responder([](const std::string& command) -> std::optional<std::string> {
    if (command[0] == 'R') return std::string(std::stoul(command.substr(10, 8), nullptr, 16), 'r');
    return std::nullopt;
  });
  for (const auto& c : cases) {
    a.monitor.clear();
    c.op(a.samba);
    // Waiting here also keeps the cases apart: a write returns before the monitor has read its
    // bytes, and they could otherwise turn up after the next clear().
    EXPECT_EQ(received_when(a.monitor, c.bytes), c.bytes) << c.name;
  }
}

TEST(SambaCommands, ReadsValuesLittleEndianAndBlocksInFull) {
  Attached a;
  // The word travels low byte first, as 78 56 34 12, so a byte read at the same address gives
  // 0x78.
  a.monitor.set_word(0x20000000, 0x12345678);
  EXPECT_EQ(a.samba.readWord(0x20000000), 0x12345678u);
  EXPECT_EQ(a.samba.readByte(0x20000000), 0x78);

  // The two parts get different letters, so that a first byte stored in the wrong place, or
  // overwritten by the block that follows, would be noticed.
  a.monitor.set_responder([](const std::string& command) -> std::optional<std::string> {
    if (command == "o00003000,4") return std::string("A");
    if (command == "R00003001,0000003F") return std::string(63, 'B');
    return std::nullopt;
  });
  std::uint8_t block[64];
  a.samba.read(0x3000, block, 64);
  EXPECT_EQ(block[0], 'A');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 1), 63), std::string(63, 'B'));
}

TEST(SambaCommands, ShortOrWrongRepliesThrow) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(Samba&)> op;
  };
  const Case cases[] = {
      {"word of 3 bytes", "abc", [](Samba& s) { s.readWord(0x1000); }},
      {"no byte", "", [](Samba& s) { s.readByte(0x1000); }},
      {"short block", "12345", [](Samba& s) { std::uint8_t b[16]; s.read(0x1000, b, 16); }},
      {"no version", "", [](Samba& s) { s.version(); }},
  };
  for (const auto& c : cases) {
    // A new monitor and client for each case, so that bytes left unread by one failed call cannot
    // be taken for the next reply.
    Attached a;
    // An empty string is still a reply in the responder's terms: it suppresses the default answer
    // and sends nothing. The client then runs into its read timeout.
    a.monitor.set_responder([&](const std::string&) { return std::optional<std::string>(c.reply); });
    EXPECT_THROW(c.op(a.samba), SambaError) << c.name;
  }
}

TEST(SambaCommands, DetachedClientThrowsInsteadOfCrashing) {
  Samba samba;
  EXPECT_THROW(samba.readWord(0), SambaError);
  EXPECT_THROW(samba.writeWord(0, 0), SambaError);
  EXPECT_THROW(samba.init(), SambaError);
}

TEST(SambaCommands, VersionIsCutAtTheFirstControlCharacter) {
  Attached a;
  a.monitor.set_version("v2.0 [Arduino:XYZ] Sep 10 2020\n\r");
  EXPECT_EQ(a.samba.version(), "v2.0 [Arduino:XYZ] Sep 10 2020");
}

TEST(SambaChipId, FollowsTheCoreFamily) {
  struct Case {
    const char* name;
    // Memory words the monitor serves, by address. An address that is not listed reads as 0, so
    // the "second register" case finds nothing at 0x400E0740 and has to go on to 0x400E0940.
    std::map<std::uint32_t, std::uint32_t> words;
    std::uint32_t id;
  };
  // In the Cortex-M0+ case the register holds 0x10010305 and the expected ID is 0x10010005: the
  // digit 3 is masked out, so chips of different revisions compare equal.
  const Case cases[] = {
      {"ARM7 vector table", {{0x0, 0xEA00001E}, {0xFFFFF240, 0x270B0940}}, 0x270B0940},
      {"Cortex-M0+ with revision masked",
       {{0x0, 0x20007FFC}, {0xE000ED00, 0x410CC601}, {0x41002018, 0x10010305}}, 0x10010005},
      {"Cortex-M4 first register",
       {{0x0, 0x20001FF0}, {0xE000ED00, 0x410FC241}, {0x400E0740, 0x28AC0CE0}}, 0x28AC0CE0},
      {"Cortex-M3 second register",
       {{0x0, 0x20001FF0}, {0xE000ED00, 0x412FC230}, {0x400E0940, 0x285E0A60}}, 0x285E0A60},
  };
  for (const auto& c : cases) {
    Attached a;
    for (const auto& [address, value] : c.words) a.monitor.set_word(address, value);
    EXPECT_EQ(a.samba.chipId(), c.id) << c.name;
  }
}

TEST(SambaHandshake, AcceptsOnlySupportedProcessors) {
  struct Case {
    std::uint32_t id;
    bool accepted;
  };
  const Case cases[] = {
      {0x270B0940, true},   // ARM7TDMI, architecture 0x70
      {0x27F00240, false},  // ARM7TDMI, unknown architecture
      {0x285E0A60, true},   // Cortex-M3
      {0x28AC0CE0, true},   // Cortex-M4
      {0x10010100, true},   // Cortex-M0+ accepted by the monitor though no controller knows it
      {0x10010001, false},
  };
  for (const auto& c : cases) {
    Attached a;
    // The top hex digit decides where the ID is served: 0x10010100 >> 28 is 1 and goes to the
    // Cortex-M0+ register. The rest, Cortex-M3 and M4 IDs included, are served by the ARM7 route,
    // because only the verdict on the ID is tested here.
    if ((c.id >> 28) == 1) {
      a.monitor.be_samd21(c.id);
    } else {
      a.monitor.set_word(0x0, 0xEA00001E);
      a.monitor.set_word(0xFFFFF240, c.id);
    }
    EXPECT_EQ(a.samba.init(), c.accepted) << std::hex << c.id;
  }
}

TEST(SambaHandshake, ScansTheVersionForExtensions) {
  struct Case {
    const char* version;
    bool x, y, z;
  };
  // Letters count only inside the first "[Arduino:" tag, up to its closing bracket. In the fourth
  // case the X stands in a second tag and is ignored, which leaves Z alone.
  const Case cases[] = {
      {"v2.0 [Arduino:XYZ] Sep 10 2020\n\r", true, true, true},
      {"v2.0 [Arduino:] Sep 10 2020\n\r", false, false, false},
      {"v2.0 [Arduino:X", true, false, false},  // no closing bracket: up to the end
      {"v2.0 [Arduino:Z] [Arduino:X]\n\r", false, false, true},
      {"v1.1 Nov 27 2009 11:08:37\n\r", false, false, false},
      {"[Ardu", false, false, false},
  };
  for (const auto& c : cases) {
    Attached a;
    a.monitor.be_samd21();
    a.monitor.set_version(c.version);
    // init() has to succeed first, as the three flags checked below come from the version it
    // reads.
    ASSERT_TRUE(a.samba.init()) << c.version;
    EXPECT_EQ(a.samba.fastChipErase(), c.x) << c.version;
    EXPECT_EQ(a.samba.fastMultiPageWrite(), c.y) << c.version;
    EXPECT_EQ(a.samba.checksumMemoryBuffer(), c.z) << c.version;
  }
}

TEST(SambaConnect, ReportsPortsThatDoNotOpenOrDoNotAnswer) {
  Samba samba;
  try {
    samba.connect("/dev/does-not-exist-42");
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot open serial port: /dev/does-not-exist-42");
  }

  ScriptedMonitor silent;
  // A silent monitor still records what it receives, which lets the test look at the bytes of both
  // attempts afterwards.
  silent.set_silent(true);
  const auto start = steady_clock::now();
  try {
    samba.connect(silent.path());
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    // Nothing answered, so the message ends with the port and names no chip ID.
    EXPECT_EQ(std::string(e.what()), "Failed to connect to device on port " + silent.path());
  }
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1200));  // two handshakes
  EXPECT_LT(took, std::chrono::seconds(10));
  // The second attempt sends the auto-baud sequence of a UART link.
  EXPECT_NE(silent.received().find("\x80\x80#N#"), std::string::npos);
}

TEST(SambaConnect, PrintsTraceLinesOnlyWhenAsked) {
  ScriptedMonitor monitor;
  monitor.be_samd21();
  Samba samba;
  testing::internal::CaptureStdout();
  // Connecting again on the same client with tracing on must give the full trace, so this first
  // run is captured to the end. Only one stdout capture can be active at a time.
  samba.connect(monitor.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  samba.setDebugTrace(true);
  testing::internal::CaptureStdout();
  samba.connect(monitor.path());
  samba.writeWord(0x20004000, 0);
  samba.go(0x20004020);
  const std::string trace = testing::internal::GetCapturedStdout();
  // Fragments are searched for rather than the whole text. The value of word 0 is the one
  // be_samd21() sets, and the device ID appears first as read, 0x10010305, then with its revision
  // masked in the chipId line.
  EXPECT_NE(trace.find("Set binary mode\nreadWord(addr=0)=0x20007ffc\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("readWord(addr=0x41002018)=0x10010305\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("version()=v1.1 Nov 27 2009 11:08:37\nchipId=0x10010005\n"
                       "Connected at 921600 baud\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("writeWord(addr=0x20004000,value=0)\ngo(addr=0x20004020)\n"),
            std::string::npos)
      << trace;
}

TEST(SambaExtensions, SendNothingWithoutTheirLetters) {
  ScriptedMonitor monitor;
  monitor.be_samd21();
  Samba samba;
  samba.connect(monitor.path());
  monitor.clear();
  // Erase and buffer write report a missing extension by returning false, so the caller can take
  // another way. The checksum's return value is the CRC itself, so it throws instead.
  EXPECT_FALSE(samba.chipErase(0x2000));
  EXPECT_FALSE(samba.writeBuffer(0x20005000, 0x2000, 4096));
  EXPECT_THROW(samba.checksumBuffer(0x2000, 64), SambaError);
  // With no reply to wait for, the test gives the monitor time to pick up a stray byte. Its loop
  // polls for at most 20 ms at a time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(monitor.received(), "");
}

TEST(SambaExtensions, SendTheirCommandsAndCheckReplies) {
  ScriptedMonitor monitor;
  monitor.be_samd21();
  monitor.set_version("v2.0 [Arduino:XYZ]\n\r");
  Samba samba;
  samba.connect(monitor.path());

  const auto replying = [&](std::string checksum_reply) {
    // The reply is captured by value because the responder stays in the monitor after this call
    // has returned.
    monitor.set_responder([checksum_reply](const std::string& command) -> std::optional<std::string> {
      if (command[0] == 'X') return std::string("X\n\r");
      if (command[0] == 'Y') return std::string("Y\n\r");
      if (command[0] == 'Z') return checksum_reply;
      return std::nullopt;
    });
  };
  replying("Z0000BEEF#\n\r");
  monitor.clear();
  EXPECT_TRUE(samba.chipErase(0x2000));
  EXPECT_TRUE(samba.writeBuffer(0x20005000, 0x2000, 0x1000));
  EXPECT_EQ(samba.checksumBuffer(0x2000, 0x40), 0xBEEF);
  // A buffer write takes two "Y" commands: the first names the source in RAM with a size of 0, the
  // second the flash address and the number of bytes.
  EXPECT_EQ(monitor.received(), "X00002000#Y20005000,0#Y00002000,00001000#Z00002000,00000040#");

  // The extra line ends pad this to 12 characters, the length of the valid reply above, so the
  // call fails on the content and not on a short read.
  replying("Z00BE#\n\r\n\r\n\r");  // too few digits: not a checksum
  EXPECT_THROW(samba.checksumBuffer(0x2000, 0x40), SambaError);
  monitor.set_responder([](const std::string&) { return std::optional<std::string>("?\n\r"); });
  EXPECT_THROW(samba.chipErase(0x2000), SambaError);
  EXPECT_THROW(samba.writeBuffer(0x20005000, 0x2000, 0x1000), SambaError);
}

TEST(SambaReset, WritesTheResetRegisterOfKnownChips) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, std::uint32_t> words;
    std::string write;
  };
  const Case cases[] = {
      {"SAMD21", {{0xE000ED00, 0x410CC601}, {0x41002018, 0x10010005}}, "WE000ED0C,05FA0004#"},
      {"SAM3X8", {{0xE000ED00, 0x412FC230}, {0x400E0940, 0x285E0A60}}, "W400E1A00,A500000D#"},
      {"SAM4S16", {{0xE000ED00, 0x410FC241}, {0x400E0740, 0x28AC0CE0}}, ""},
  };
  for (const auto& c : cases) {
    Attached a;
    // This first word is not the ARM7 one, so identification goes on to the processor ID register
    // at 0xE000ED00.
    a.monitor.set_word(0x0, 0x20001FF0);
    for (const auto& [address, value] : c.words) a.monitor.set_word(address, value);
    a.samba.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string seen = a.monitor.received();
    // Reads use lower-case letters, so the first "W" marks the reset write. Comparing from there
    // to the end also catches anything sent after it. The last chip expects no write at all.
    const auto writes = seen.find('W');
    EXPECT_EQ(writes == std::string::npos ? "" : seen.substr(writes), c.write) << c.name;
  }
}

TEST(SambaCrc, IsCrc16Xmodem) {
  Samba samba;
  // The usual check string for CRC algorithms; CRC-16/XMODEM gives 0x31C3 for it.
  const std::string check = "123456789";
  EXPECT_EQ(samba.crc16Calc(reinterpret_cast<const std::uint8_t*>(check.data()), 9), 0x31C3);
  // An XMODEM block: start byte, block number 1, its complement 0xFE, 128 data bytes and a
  // two-byte CRC, 3 + 128 + 2 = 133. crc16Add() fills in the last two, which are still 0 here.
  std::uint8_t block[133] = {0x01, 0x01, 0xFE};
  for (int i = 0; i < 128; ++i) block[3 + i] = static_cast<std::uint8_t>(i * 7);
  samba.crc16Add(block);
  EXPECT_TRUE(samba.crc16Check(block));
  // One flipped bit in the data must be enough to make the check fail.
  block[50] ^= 0x01;
  EXPECT_FALSE(samba.crc16Check(block));
  std::uint16_t crc = 0;
  for (char c : check) crc = samba.crc16AddByte(static_cast<std::uint8_t>(c), crc);
  EXPECT_EQ(crc, 0x31C3);
}

}  // namespace
