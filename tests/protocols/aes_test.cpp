/*
 * Checks AES-128 decryption in ECB mode on its own, then the frame decoder built on it. A frame is
 * FF FF, a 16-bit count and the ciphertext; frame_header() and the prepared ciphertexts are joined
 * and written to a pseudo-terminal, from which ProtocolBinaryEncrypt reads. Its read() has three
 * outcomes here: true with values, true with an empty vector for a refused count, and false for a
 * wrong header or a frame that ends early.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "port_fixture.h"
#include "protocols/aes.h"
#include "protocols/protocol_binary_encrypt.h"

namespace protocol_tests {
namespace {

using sorvanta_comm::Aes;
using sorvanta_comm::ProtocolBinaryEncrypt;

Bytes repeat(const Bytes& block, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
  return out;
}

TEST(Aes128, KnownAnswerVectorsDecipher) {
  const Aes<128> aes;
  // The AES-128 example vector and the cipher example of FIPS-197.
  EXPECT_EQ(aes.DecryptECB(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), hex("000102030405060708090a0b0c0d0e0f")),
            hex("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(aes.DecryptECB(hex("3925841d02dc09fbdc118597196a0b32"), hex("2b7e151628aed2a6abf7158809cf4f3c")),
            hex("3243f6a8885a308d313198a2e0370734"));
}

TEST(Aes128, EcbDeciphersEveryBlockOnItsOwn) {
  const Aes<128> aes;
  // Equal ciphertext blocks must give equal plaintext blocks. If one block's result fed into the
  // next, the second and third would come out different.
  EXPECT_EQ(aes.DecryptECB(repeat(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), 3),
                           hex("000102030405060708090a0b0c0d0e0f")),
            repeat(hex("00112233445566778899aabbccddeeff"), 3));
  EXPECT_TRUE(aes.DecryptECB({}, Bytes(16)).empty());
  EXPECT_THROW(aes.DecryptECB(Bytes(15), Bytes(16)), std::invalid_argument);
  EXPECT_THROW(aes.DecryptECB(Bytes(16), Bytes(15)), std::invalid_argument);
}

// Frames enciphered by the Python `cryptography` package under the key
// 00 01 .. 0F: value i of a frame of count N is 1000 * i + 7 * N, the
// plaintext zero-padded to 16 * (N / 16 + 1) bytes.
struct FrameCase {
  std::uint16_t count;
  const char* ciphertext;
  // Each value takes two bytes, so this is the smaller of the count and half the deciphered
  // length. For a count of 17 that is 16 * (17 / 16 + 1) = 32 bytes, hence 16 values.
  std::size_t values;  // what the deciphered bytes hold
};

const FrameCase kFrames[] = {
    {8, "ae3fadb593412858131d33f17df7750e", 8},
    {16, "665f9f7ed58a7c3914590222bd4054d102c38875c719593f0684af3ff878e477", 16},
    // 17 values announced, 32 bytes deciphered: the sample stops at 16.
    {17, "1dee49127c960a7cae8576547b6047c4c2462e298b16dbc1a4e99d4a2131a090", 16},
};

// Must stay the key the ciphertexts in kFrames were made with, or no frame would decode to the
// expected values.
ProtocolBinaryEncrypt::Cipher::Key test_key() {
  ProtocolBinaryEncrypt::Cipher::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

Bytes frame_header(std::uint16_t count) {
  // The count goes low byte first: 17 becomes 11 00 and 1024 becomes 00 04.
  return {0xFF, 0xFF, static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)};
}

TEST(EncryptedProtocol, FramesEncipheredIndependentlyDecode) {
  for (const auto& f : kFrames) {
    SCOPED_TRACE(f.count);
    PortFixture port;
    ProtocolBinaryEncrypt protocol(test_key());
    Bytes wire = frame_header(f.count);
    const Bytes ciphertext = hex(f.ciphertext);
    ASSERT_EQ(ciphertext.size(), ProtocolBinaryEncrypt::ciphertext_length(f.count));
    wire.insert(wire.end(), ciphertext.begin(), ciphertext.end());
    port.pty.write(wire);
    // Starts with the wrong size and contents, so the comparison passes only if read() replaces
    // the vector and fits its length to the values.
    std::vector<double> data(1024, 1.0);
    ASSERT_TRUE(protocol.read(data, port.serial));
    std::vector<double> expected;
    for (std::size_t i = 0; i < f.values; ++i) expected.push_back(1000.0 * i + 7.0 * f.count);
    EXPECT_EQ(data, expected);
  }
}

TEST(EncryptedProtocol, RefusedCountsReadNoCiphertext) {
  for (const std::uint16_t count : {0, 1024, 0xFFFF}) {
    SCOPED_TRACE(count);
    PortFixture port;
    ProtocolBinaryEncrypt protocol(test_key());
    Bytes wire = frame_header(count);
    // A valid frame follows directly. Had the refused count made read() consume ciphertext, the
    // next read would start in the middle of this frame and fail.
    Bytes next = frame_header(8);
    const Bytes ciphertext = hex(kFrames[0].ciphertext);
    next.insert(next.end(), ciphertext.begin(), ciphertext.end());
    wire.insert(wire.end(), next.begin(), next.end());
    port.pty.write(wire);
    std::vector<double> data(4, 1.0);
    ASSERT_TRUE(protocol.read(data, port.serial));
    EXPECT_TRUE(data.empty());
    // The bytes after the refused count are the next frame.
    ASSERT_TRUE(protocol.read(data, port.serial));
    EXPECT_EQ(data.size(), 8u);
  }
}

TEST(EncryptedProtocol, WrongHeaderAndShortFramesYieldFalse) {
  PortFixture port;
  ProtocolBinaryEncrypt protocol(test_key());
  std::vector<double> data;
  port.pty.write(hex("12 34"));
  EXPECT_FALSE(protocol.read(data, port.serial));
  Bytes cut = frame_header(8);
  cut.resize(cut.size() + 10, 0xAB);  // 10 of the 16 ciphertext bytes
  port.pty.write(cut);
  // Filled beforehand, to show that a frame cut short leaves no old values behind.
  data.assign(3, 1.0);
  EXPECT_FALSE(protocol.read(data, port.serial));
  EXPECT_TRUE(data.empty());
  // The header itself is cut here: the high byte of the count never arrives.
  port.pty.write(hex("FF FF 08"));
  EXPECT_FALSE(protocol.read(data, port.serial));
}

}  // namespace
}  // namespace protocol_tests
