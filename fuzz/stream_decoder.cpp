// Drives the in-memory stream decoders of every protocol with hostile bytes.
// Checks that no input crashes a decoder or makes it stall, that the units do
// not depend on how the stream is sliced (all at once, split at points the
// input chooses, or read exactly wanted() bytes at a time as a port reader
// does), and that a well-formed unit decodes after any input.
//
// Input: byte 0 is the version (byte 0 % 5) and the number of split points
// (byte 0 / 5 % 17); then two bytes per split point (an offset into the
// stream, little-endian, taken modulo its length); the rest is the stream,
// of which the first kMaxStreamBytes are used (every unit fits in far less).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "protocols/binary_decoder.h"
#include "protocols/stream_decoder.h"

namespace {

using sorvanta_comm::StreamDecoder;
using Event = StreamDecoder::Event;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxStreamBytes = 4096;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stream_decoder: %s\n", what);
  std::abort();
}

// A frame of the fuzzer's own key (00 01 .. 0F): value i = 1000 * i + 56.
sorvanta_comm::Aes<128>::Key fuzz_key() {
  sorvanta_comm::Aes<128>::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::unique_ptr<StreamDecoder> make(int version) {
  if (version == 2) return std::make_unique<sorvanta_comm::BinaryStreamDecoder>(fuzz_key());
  return sorvanta_comm::make_stream_decoder(version);
}

// Everything a unit tells its user, flattened: the event, then its values,
// reply bytes or status.
void record(const StreamDecoder& decoder, Event event, std::vector<std::uint64_t>& units) {
  units.push_back(static_cast<std::uint64_t>(event));
  switch (event) {
    case Event::kSample:
      if (decoder.is_text()) {
        const auto values = decoder.text_values();
        if (values.empty() || values.size() > StreamDecoder::kMaxLineBytes / 2) fail("text sample size");
        units.push_back(values.size());
        for (const double v : values) {
          std::uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          units.push_back(bits);
        }
      } else {
        const auto values = decoder.raw16();
        if (values.empty() || values.size() > 1023) fail("binary sample size");
        units.push_back(values.size());
        units.insert(units.end(), values.begin(), values.end());
      }
      break;
    case Event::kReadReply:
      units.push_back(decoder.reply_bytes().size());
      units.insert(units.end(), decoder.reply_bytes().begin(), decoder.reply_bytes().end());
      break;
    case Event::kStatus:
      units.push_back(decoder.status_code());
      break;
    default:
      break;
  }
}

// Feeds one piece; every byte must be taken.
void feed(StreamDecoder& decoder, std::span<const std::uint8_t> piece, std::vector<std::uint64_t>& units) {
  while (!piece.empty()) {
    std::size_t used = 0;
    const Event event = decoder.decode(piece, used);
    if (used > piece.size()) fail("consumed more than given");
    if (used == 0 && event == Event::kNone) fail("no progress");
    if (event == Event::kNone && used != piece.size()) fail("kNone before the end of the input");
    piece = piece.subspan(used);
    if (event != Event::kNone) record(decoder, event, units);
  }
}

// After any input, a well-formed unit must decode.
void check_recovers(StreamDecoder& decoder, int version) {
  static const Bytes kBinary{0xFF, 0xFF, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
  static const Bytes kEnciphered{0xFF, 0xFF, 0x08, 0x00, 0xae, 0x3f, 0xad, 0xb5, 0x93, 0x41,
                                 0x28, 0x58, 0x13, 0x1d, 0x33, 0xf1, 0x7d, 0xf7, 0x75, 0x0e};
  static const Bytes kText{'\n', '1', ',', '2', ',', '3', '\n'};  // ends a partial line first
  const Bytes& unit = decoder.is_text() ? kText : version == 2 ? kEnciphered : kBinary;
  decoder.cut_short();
  std::vector<std::uint64_t> units;
  feed(decoder, unit, units);
  const std::uint64_t sample = static_cast<std::uint64_t>(Event::kSample);
  const std::size_t values = version == 2 ? 8 : 3;
  if (units.size() < 2 + values || units[units.size() - 2 - values] != sample) fail("well-formed unit not decoded");
  if (version == 2) {
    if (units.back() != 7056) fail("enciphered unit decoded wrong");
  } else if (!decoder.is_text() && units.back() != 3) {
    fail("binary unit decoded wrong");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const int version = input[0] % 5;
  std::size_t splits_wanted = input[0] / 5 % 17;
  std::size_t at = 1;
  std::vector<std::size_t> splits;
  for (; splits_wanted > 0 && at + 2 <= size; --splits_wanted, at += 2) {
    splits.push_back(static_cast<std::size_t>(input[at] | (input[at + 1] << 8)));
  }
  const std::span<const std::uint8_t> stream(input + at, std::min(size - at, kMaxStreamBytes));
  for (auto& s : splits) s = stream.empty() ? 0 : s % stream.size();
  std::sort(splits.begin(), splits.end());
  splits.push_back(stream.size());

  // Whole.
  auto whole = make(version);
  std::vector<std::uint64_t> whole_units;
  feed(*whole, stream, whole_units);

  // Split at the chosen points.
  auto split = make(version);
  std::vector<std::uint64_t> split_units;
  std::size_t start = 0;
  for (const std::size_t end : splits) {
    feed(*split, stream.subspan(start, end - start), split_units);
    start = end;
  }
  if (split_units != whole_units) fail("split input decoded to other units");
  if (split->malformed() != whole->malformed()) fail("split input counted otherwise");

  // wanted() bytes at a time, as a port reader reads.
  auto reader = make(version);
  std::vector<std::uint64_t> reader_units;
  for (std::size_t offset = 0; offset < stream.size();) {
    const std::size_t want = reader->wanted();
    if (want == 0) fail("wanted() is 0");
    const std::size_t take = std::min(want, stream.size() - offset);
    std::size_t used = 0;
    const Event event = reader->decode(stream.subspan(offset, take), used);
    if (used != take) fail("a read of what was wanted not taken whole");
    offset += used;
    if (event != Event::kNone) record(*reader, event, reader_units);
  }
  if (reader_units != whole_units) fail("wanted-size reads decoded to other units");
  if (reader->in_unit() != whole->in_unit() || reader->wanted() != whole->wanted()) fail("state differs");

  check_recovers(*whole, version);
  split->reset();
  check_recovers(*split, version);
  return 0;
}
