// The binary protocol classes on a pty: they find their frames again after
// stray bytes, drop a frame cut by the read timeout, and decode the frame
// after a refused count.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "port_fixture.h"
#include "protocols/protocol_binary.h"
#include "protocols/protocol_binary_configurable.h"
#include "protocols/protocol_binary_encrypt.h"
#include "support/frames.h"

namespace protocol_tests {
namespace {

using namespace std::chrono_literals;
using sorvanta_comm::Protocol;

sorvanta_comm::Aes<128>::Key test_key() {
  sorvanta_comm::Aes<128>::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

struct Flavour {
  const char* name;
  std::function<std::unique_ptr<Protocol>()> make;
  Bytes frame;  // decodes to `sample`
  std::vector<double> sample;
};

const Flavour kFlavours[] = {
    {"binary", [] { return std::make_unique<sorvanta_comm::ProtocolBinary>(); },
     test_support::binary_frame({1, 2, 300}), {1, 2, 300}},
    {"enciphered", [] { return std::make_unique<sorvanta_comm::ProtocolBinaryEncrypt>(test_key()); },
     // value i = 1000 * i + 56, enciphered under 00 01 .. 0F
     hex("FF FF 08 00 ae3fadb593412858131d33f17df7750e"), {56, 1056, 2056, 3056, 4056, 5056, 6056, 7056}},
    {"configurable binary", [] { return std::make_unique<sorvanta_comm::ProtocolBinaryConfigurable>(); },
     test_support::binary_frame({1, 2, 300}), {1, 2, 300}},
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads until a sample or `calls` calls; returns how many calls returned false first.
int misses_before_sample(Protocol& protocol, PortFixture& port, std::vector<double>& data, int calls = 20) {
  for (int i = 0; i < calls; ++i) {
    if (protocol.read(data, port.serial)) return i;
  }
  return -1;
}

TEST(BinaryProtocol, StrayBytesAreSkippedAndEveryFrameAfterThemDecodes) {
  for (const auto& f : kFlavours) {
    for (const Bytes& stray : {hex("00"), hex("12 34 56"), hex("FF 00 12")}) {
      SCOPED_TRACE(std::string(f.name) + ", stray bytes: " + std::to_string(stray.size()));
      PortFixture port;
      auto protocol = f.make();
      port.pty.write(cat({f.frame, stray, f.frame, f.frame}));
      std::vector<double> data;
      ASSERT_TRUE(protocol->read(data, port.serial));
      EXPECT_EQ(data, f.sample);
      // The stray bytes cost a few misses (each read returns false), not the stream.
      const int misses = misses_before_sample(*protocol, port, data);
      EXPECT_GE(misses, 1);
      EXPECT_LE(misses, 3);
      EXPECT_EQ(data, f.sample);
      ASSERT_TRUE(protocol->read(data, port.serial));
      EXPECT_EQ(data, f.sample);
    }
  }
}

TEST(BinaryProtocol, FrameCutByTheReadTimeoutIsDroppedAndTheNextDecodes) {
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.name);
    PortFixture port;
    auto protocol = f.make();
    port.pty.write(Bytes(f.frame.begin(), f.frame.end() - 1));
    std::vector<double> data{1.0};
    EXPECT_FALSE(protocol->read(data, port.serial));
    EXPECT_TRUE(data.empty());
    port.pty.write(f.frame);
    ASSERT_TRUE(protocol->read(data, port.serial));
    EXPECT_EQ(data, f.sample);
  }
}

TEST(BinaryProtocol, RefusedCountIsAnEmptySampleAndTheSearchGoesOn) {
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.name);
    PortFixture port;
    auto protocol = f.make();
    port.pty.write(cat({hex("FF FF 00 04 11"), f.frame}));
    std::vector<double> data{1.0};
    ASSERT_TRUE(protocol->read(data, port.serial));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(misses_before_sample(*protocol, port, data), 1);
    EXPECT_EQ(data, f.sample);
  }
}

// Version 4: a read reply header with no read outstanding is two stray
// bytes, however large the count after it: its count word may take the next
// frame's header for its own, but the frames after that decode.
TEST(BinaryProtocol, StrayReplyHeaderWithoutAReadOutstandingCostsTwoBytes) {
  PortFixture port;
  sorvanta_comm::ProtocolBinaryConfigurable protocol;
  const Bytes frame = test_support::binary_frame({1, 2, 300});
  port.pty.write(cat({hex("FB FF 01 00 02 00 FF FF"), frame, frame, frame}));
  std::vector<double> data;
  int samples = 0;
  for (int i = 0; i < 16 && samples < 2; ++i) {
    if (protocol.read(data, port.serial) && data == std::vector<double>{1, 2, 300}) ++samples;
  }
  EXPECT_EQ(samples, 2);
}

}  // namespace
}  // namespace protocol_tests
