/*
 * Runs the plain and the configurable text protocol over a real pseudo-terminal, writing raw bytes
 * at one end and calling read() on the serial port at the other. Each check looks at the return
 * value and at what became of the caller's vector, since a refused line and a silent port both
 * return false but treat it differently. The later tests depend on text kept between reads: lines
 * that arrive together, a line cut by the timeout, and one too long to accept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "port_fixture.h"
#include "protocols/protocol_string.h"
#include "protocols/protocol_string_configurable.h"

namespace protocol_tests {
namespace {

using sorvanta_comm::Protocol;

struct LineCase {
  const char* name;
  std::string wire;  // bytes the sensor sends
  bool result;
  std::vector<double> sample;  // expected when result is true; empty expected otherwise
};

const double kInf = std::numeric_limits<double>::infinity();

const LineCase kLineCases[] = {
    {"values", "12,34.5,-1\n", true, {12, 34.5, -1}},
    {"empty field ends the values", "1,,2\n", true, {1}},
    {"leading empty field", ",1\n", true, {}},
    {"trailing comma leaves the terminator alone", "1,2,\n", false, {}},
    {"terminator only", "\n", false, {}},
    {"not a number", "7,x\n", false, {}},
    {"out of range", "1e999\n", false, {}},
    {"hexadecimal, infinity, space and CR", " 0x1A,-INF,2.5\r\n", true, {26, -kInf, 2.5}},
    {"text after a number", "321,6x4\n", false, {}},
};

struct Flavour {
  const char* name;
  // A factory rather than an object, so each case starts with a protocol that holds no text from
  // an earlier one.
  std::function<std::unique_ptr<Protocol>()> make;
  bool lone_terminator_parsed;  // the configurable text protocol skips lines under 2 bytes
};

const Flavour kFlavours[] = {
    {"text", [] { return std::make_unique<sorvanta_comm::ProtocolString>(); }, true},
    {"configurable text", [] { return std::make_unique<sorvanta_comm::ProtocolStringConfigurable>(); },
     false},
};

TEST(TextProtocol, SampleLinesThroughAPort) {
  for (const auto& flavour : kFlavours) {
    for (const auto& c : kLineCases) {
      SCOPED_TRACE(std::string(flavour.name) + ": " + c.name);
      PortFixture port;
      auto protocol = flavour.make();
      port.pty.write(c.wire);
      // Filled with 1024 values that no case expects, so anything the protocol fails to clear or
      // resize shows in the comparison.
      std::vector<double> data(1024, 99.0);
      EXPECT_EQ(protocol->read(data, port.serial), c.result);
      // A protocol that skips the lone terminator never parses it, so what its vector then holds
      // is left unchecked.
      if (c.wire != "\n" || flavour.lone_terminator_parsed) {
        EXPECT_EQ(data, c.sample);
      }
    }
  }
}

TEST(TextProtocol, EachReadTakesOneLineAndSilenceLeavesDataAlone) {
  for (const auto& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    PortFixture port;
    auto protocol = flavour.make();
    port.pty.write("1,2\n3,4,5\n");
    std::vector<double> data;
    ASSERT_TRUE(protocol->read(data, port.serial));
    EXPECT_EQ(data, (std::vector<double>{1, 2}));
    ASSERT_TRUE(protocol->read(data, port.serial));
    EXPECT_EQ(data, (std::vector<double>{3, 4, 5}));
    // Nothing is left to read, so this call runs into the timeout. The vector keeps the last
    // sample, whereas a refused line empties it.
    EXPECT_FALSE(protocol->read(data, port.serial));
    EXPECT_EQ(data, (std::vector<double>{3, 4, 5}));
  }
}

TEST(TextProtocol, NotANumberValue) {
  PortFixture port;
  sorvanta_comm::ProtocolString protocol;
  port.pty.write("nan,1\n");
  std::vector<double> data;
  ASSERT_TRUE(protocol.read(data, port.serial));
  ASSERT_EQ(data.size(), 2u);
  // NaN is unequal to itself, so the sample cannot be compared as a vector like the others.
  EXPECT_TRUE(std::isnan(data[0]));
}

TEST(TextProtocol, LineCutByTheReadTimeoutIsJoinedWithWhatFollows) {
  for (const auto& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    PortFixture port;
    auto protocol = flavour.make();
    std::vector<double> data{7};
    port.pty.write("12");
    EXPECT_FALSE(protocol->read(data, port.serial));  // the read timeout passes mid-line
    // The second read shows that another timeout neither loses the "12" nor reports it as a value.
    // It later joins "34" to make 1234.
    EXPECT_FALSE(protocol->read(data, port.serial));
    EXPECT_EQ(data, std::vector<double>{7});
    port.pty.write("34,56\n");
    ASSERT_TRUE(protocol->read(data, port.serial));
    EXPECT_EQ(data, (std::vector<double>{1234, 56}));
  }
}

TEST(TextProtocol, LineLongerThanTheLimitIsDiscardedWhole) {
  PortFixture port;
  sorvanta_comm::ProtocolString protocol;
  std::string line;  // 1 MiB
  while (line.size() < (1u << 20)) line += "1,";
  line += "3\n4,5\n";
  // The pseudo-terminal cannot buffer 1 MiB, so the write has to run beside the reads that make
  // room for it.
  std::thread writer([&] { port.pty.write(line); });
  std::vector<double> data;
  int other_samples = 0;
  // A read may return false many times while the long line is being thrown away, so the loop waits
  // for the line after it. The bound ends the test if that line never comes.
  for (int reads = 0; reads < 1000 && data != std::vector<double>{4, 5}; ++reads) {
    if (protocol.read(data, port.serial) && data != std::vector<double>{4, 5}) ++other_samples;
  }
  writer.join();
  EXPECT_EQ(data, (std::vector<double>{4, 5}));
  EXPECT_EQ(other_samples, 0) << "the long line gave samples";
}

}  // namespace
}  // namespace protocol_tests
