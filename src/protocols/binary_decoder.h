// The binary wire formats (versions 1, 2 and 4) and their decoder.
//
// Every word on the wire is unsigned 16-bit little-endian; nothing carries a
// checksum.
//   sample        FF FF, count N, N values            (version 2: FF FF, N,
//                                                      16 * (N / 16 + 1) bytes
//                                                      of AES-128-ECB ciphertext)
//   read reply    FB FF, address, id, count, count data bytes   (version 4)
//   status reply  FA FF, code (1 means success)                 (version 4)
//   read request  FB FF, address, id, 00 00                     (host, version 4)
//   write request FC FF, address, id, count, count data bytes   (host, version 4)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocols/aes.h"
#include "protocols/stream_decoder.h"

namespace sorvanta_comm {
namespace binary_format {

inline constexpr std::uint16_t kSampleHeader = 0xFFFF;
inline constexpr std::uint16_t kReadReplyHeader = 0xFFFB;
inline constexpr std::uint16_t kStatusHeader = 0xFFFA;
inline constexpr std::uint16_t kReadRequestHeader = 0xFFFB;
inline constexpr std::uint16_t kWriteRequestHeader = 0xFFFC;
// Valid sample frames carry 1 to kMaxSampleCount values.
inline constexpr std::uint16_t kMaxSampleCount = protocol::kMaxValues;
// The count word of a write request bounds the data it can carry.
inline constexpr std::size_t kMaxWriteBytes = 0xFFFF;

// Status of a version 4 reply cut short, by the field that did not arrive.
inline constexpr std::uint16_t kShortData = 405;
inline constexpr std::uint16_t kNoCount = 406;
inline constexpr std::uint16_t kNoId = 407;
inline constexpr std::uint16_t kNoAddress = 408;
inline constexpr std::uint16_t kNoCode = 409;

// Ciphertext bytes that follow a count of N in a version 2 frame.
constexpr std::size_t ciphertext_length(std::uint16_t count) {
  return Aes<128>::kBlockBytes * (count / Aes<128>::kBlockBytes + 1u);
}

}  // namespace binary_format

class BinaryStreamDecoder final : public StreamDecoder {
 public:
  // Version 1 or 4 (std::invalid_argument otherwise).
  explicit BinaryStreamDecoder(int version);
  // Version 2, deciphering under `key`. A count whose values reach past the
  // deciphered bytes yields only the values those bytes hold.
  explicit BinaryStreamDecoder(const Aes<128>::Key& key);

  Event decode(std::span<const std::uint8_t> in, std::size_t& consumed) override;
  std::size_t wanted() const override;
  void reset() override;
  Event cut_short() override;
  bool in_unit() const override { return step_ != Step::kHeader; }
  bool in_part() const override { return held_ || step_ != Step::kHeader; }
  int version() const override { return version_; }

  // The header word of the unit under way or last decoded, and the count of
  // the last sample frame or read reply.
  std::uint16_t header() const { return header_; }
  std::uint16_t count() const { return count_; }

 private:
  enum class Step : std::uint8_t {
    kHeader,
    kCount,
    kValues,
    kCiphertext,
    kReplyAddress,
    kReplyId,
    kReplyCount,
    kReplyData,
    kStatusCode,
  };

  bool is_header(std::uint16_t word) const;
  bool starts_header(std::uint8_t byte) const;
  void expect(Step step, std::size_t bytes);
  void expect_header();
  // The current step's need_ bytes have arrived; returns the unit's event
  // when the step ends one.
  Event finish_step(const std::uint8_t* bytes);

  int version_;
  Step step_ = Step::kHeader;
  std::size_t need_ = 2;               // bytes of the current step
  std::vector<std::uint8_t> pending_;  // its bytes, when they came in pieces
  bool held_ = false;                  // header search: a candidate's first byte
  std::uint8_t held_byte_ = 0;
  std::uint16_t header_ = 0;
  std::uint16_t count_ = 0;
  Aes<128> cipher_;
  Aes<128>::RoundKeys round_keys_{};
  std::vector<std::uint8_t> plaintext_;
};

// The bytes of a version 4 register request.
std::vector<std::uint8_t> binary_read_request(std::uint16_t address, std::uint16_t id);
// Throws "Register write data is longer than 65535 bytes".
std::vector<std::uint8_t> binary_write_request(std::uint16_t address, std::uint16_t id,
                                               std::span<const std::uint8_t> data);

}  // namespace sorvanta_comm
