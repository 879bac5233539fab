#include "protocols/binary_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace sorvanta_comm {
namespace {

using namespace binary_format;

// Little-endian: bytes 0x34 0x12 give 0x1234. Two readable bytes are required, with no alignment
// needed.
std::uint16_t word_at(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// `count` little-endian words from `bytes`.
void read_words(std::uint16_t* out, const std::uint8_t* bytes, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, bytes, 2 * count);
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = word_at(bytes + 2 * k);
  }
}

void append_word(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
}

}  // namespace

BinaryStreamDecoder::BinaryStreamDecoder(int version) : version_(version) {
  if (version != 1 && version != 4) {
    throw std::invalid_argument("binary stream decoder: version 1 or 4 (version 2 takes its key)");
  }
}

// The key is expanded once here and reused for every sample; plaintext space is reserved for the
// largest accepted count.
BinaryStreamDecoder::BinaryStreamDecoder(const Aes<128>::Key& key) : version_(2) {
  cipher_.KeyExpansion(key.data(), round_keys_);
  plaintext_.reserve(ciphertext_length(kMaxSampleCount));
}

bool BinaryStreamDecoder::is_header(std::uint16_t word) const {
  return word == kSampleHeader || (version_ == 4 && (word == kReadReplyHeader || word == kStatusHeader));
}

// Tests low bytes only, because a header's low byte arrives first.
bool BinaryStreamDecoder::starts_header(std::uint8_t byte) const {
  return byte == (kSampleHeader & 0xFF) ||
         (version_ == 4 && (byte == (kReadReplyHeader & 0xFF) || byte == (kStatusHeader & 0xFF)));
}

// part_ advances with each new step, and decode also advances it when it holds a header byte, so a
// change shows that parsing moved on. pending_ is left for decode to clear.
void BinaryStreamDecoder::expect(Step step, std::size_t bytes) {
  step_ = step;
  need_ = bytes;
  ++part_;
}

void BinaryStreamDecoder::expect_header() { expect(Step::kHeader, 2); }

// Bytes still needed to finish the current step, not the whole frame: with need_ 6 and 4 bytes
// pending it returns 2.
std::size_t BinaryStreamDecoder::wanted() const {
  if (step_ == Step::kHeader) return held_ ? 1 : 2;
  return need_ - pending_.size();
}

// Drops the partial frame only; the malformed_ count and the last decoded values stay.
void BinaryStreamDecoder::reset() {
  expect_header();
  held_ = false;
  pending_.clear();
}

StreamDecoder::Event BinaryStreamDecoder::decode(std::span<const std::uint8_t> in, std::size_t& consumed) {
  consumed = 0;
  const std::size_t size = in.size();
  while (consumed < size) {
    if (step_ == Step::kHeader) {
      // Candidates are judged two bytes at a time, whatever the slicing.
      const std::uint8_t byte = in[consumed++];
      // The first byte is kept in a member, so a header split across two calls is still
      // recognised.
      if (!held_) {
        held_ = true;
        held_byte_ = byte;
        ++part_;
        continue;
      }
      held_ = false;
      const std::uint16_t word = static_cast<std::uint16_t>(held_byte_ | (byte << 8));
      // An unset gate lets every read reply through; a set one is asked only once the header word
      // has matched.
      if (word == kReadReplyHeader && version_ == 4 && read_reply_gate_ && !read_reply_gate_()) {
        // No read outstanding: not a reply, whatever follows. Both bytes go.
        malformed_ += 2;
        return Event::kSkipped;
      }
      if (is_header(word)) {
        header_ = word;
        expect(word == kSampleHeader ? Step::kCount : word == kStatusHeader ? Step::kStatusCode : Step::kReplyAddress,
               2);
        continue;
      }
      // A miss: the first byte goes; the second stays only if a header can
      // begin with it.
      std::uint64_t skipped = 1;
      // This keeps a header found at an odd offset: for x, L, H, the pair x L misses, L is held,
      // and L H then matches.
      if (starts_header(byte)) {
        held_ = true;
        held_byte_ = byte;
        ++part_;
      } else {
        ++skipped;
      }
      malformed_ += skipped;
      return Event::kSkipped;
    }

    const std::size_t available = size - consumed;
    const std::uint8_t* bytes = nullptr;
    // A step wholly inside the input is read in place without copying. Otherwise bytes collect in
    // pending_: with need_ 6, 4 pending and 10 available, only 2 are taken.
    if (pending_.empty() && available >= need_) {
      bytes = in.data() + consumed;
      consumed += need_;
    } else {
      const std::size_t take = std::min(need_ - pending_.size(), available);
      pending_.insert(pending_.end(), in.data() + consumed, in.data() + consumed + take);
      consumed += take;
      if (pending_.size() < need_) return Event::kNone;
      bytes = pending_.data();
    }
    const Event event = finish_step(bytes);
    // Cleared only after finish_step, since `bytes` may point into pending_.
    pending_.clear();
    if (event != Event::kNone) return event;
  }
  return Event::kNone;
}

StreamDecoder::Event BinaryStreamDecoder::finish_step(const std::uint8_t* bytes) {
  switch (step_) {
    case Step::kHeader:
      break;  // handled by decode
    case Step::kCount:
      count_ = word_at(bytes);
      if (count_ == 0) {
        values16_.clear();
        expect_header();
        return Event::kEmpty;
      }
      if (count_ > kMaxSampleCount) {
        // Abandoned after its count: what follows is searched for a header.
        ++malformed_;
        expect_header();
        return Event::kMalformed;
      }
      if (version_ == 2) {
        expect(Step::kCiphertext, ciphertext_length(count_));
      } else {
        expect(Step::kValues, 2u * count_);
      }
      return Event::kNone;
    case Step::kValues:
      values16_.resize(count_);
      read_words(values16_.data(), bytes, count_);
      expect_header();
      return Event::kSample;
    case Step::kCiphertext: {
      plaintext_.resize(need_);
      for (std::size_t offset = 0; offset < need_; offset += Aes<128>::kBlockBytes) {
        cipher_.DecryptBlock(bytes + offset, plaintext_.data() + offset, round_keys_);
      }
      // Only the values the deciphered bytes hold.
      const std::size_t values = std::min<std::size_t>(count_, need_ / 2);
      values16_.resize(values);
      read_words(values16_.data(), plaintext_.data(), values);
      expect_header();
      return Event::kSample;
    }
    case Step::kReplyAddress:
      expect(Step::kReplyId, 2);
      return Event::kNone;
    case Step::kReplyId:
      expect(Step::kReplyCount, 2);
      return Event::kNone;
    case Step::kReplyCount:
      count_ = word_at(bytes);
      if (count_ == 0) {
        reply_.clear();
        expect_header();
        return Event::kReadReply;
      }
      expect(Step::kReplyData, count_);
      return Event::kNone;
    case Step::kReplyData:
      reply_.assign(bytes, bytes + need_);
      expect_header();
      return Event::kReadReply;
    case Step::kStatusCode:
      status_ = word_at(bytes);
      expect_header();
      return Event::kStatus;
  }
  return Event::kNone;
}

// Step and held flag are copied before reset overwrites them. An interrupted sample counts as
// malformed, while an interrupted reply or status becomes a status event whose code names the
// field being awaited; bytes already gathered are discarded.
StreamDecoder::Event BinaryStreamDecoder::cut_short() {
  const Step step = step_;
  const bool held = held_;
  reset();
  switch (step) {
    case Step::kHeader:
      // Between frames with no byte held, nothing was lost, so there is no event.
      if (!held) return Event::kNone;
      ++malformed_;
      return Event::kSkipped;
    case Step::kCount:
    case Step::kValues:
    case Step::kCiphertext:
      ++malformed_;
      return Event::kMalformed;
    case Step::kReplyAddress:
      status_ = kNoAddress;
      return Event::kStatus;
    case Step::kReplyId:
      status_ = kNoId;
      return Event::kStatus;
    case Step::kReplyCount:
      status_ = kNoCount;
      return Event::kStatus;
    case Step::kReplyData:
      status_ = kShortData;
      return Event::kStatus;
    case Step::kStatusCode:
      status_ = kNoCode;
      return Event::kStatus;
  }
  return Event::kNone;
}

std::vector<std::uint8_t> binary_read_request(std::uint16_t address, std::uint16_t id) {
  std::vector<std::uint8_t> request;
  request.reserve(8);
  append_word(request, kReadRequestHeader);
  append_word(request, address);
  append_word(request, id);
  // The fourth word, where a write request carries its data length, is zero here.
  append_word(request, 0);
  return request;
}

std::vector<std::uint8_t> binary_write_request(std::uint16_t address, std::uint16_t id,
                                               std::span<const std::uint8_t> data) {
  // The length travels in 16 bits, so 65536 would be sent as 0. Empty data passes and gives a bare
  // 8-byte request.
  if (data.size() > kMaxWriteBytes) throw std::runtime_error("Register write data is longer than 65535 bytes");
  std::vector<std::uint8_t> request;
  request.reserve(8 + data.size());
  append_word(request, kWriteRequestHeader);
  append_word(request, address);
  append_word(request, id);
  append_word(request, static_cast<std::uint16_t>(data.size()));
  request.insert(request.end(), data.begin(), data.end());
  return request;
}

}  // namespace sorvanta_comm
