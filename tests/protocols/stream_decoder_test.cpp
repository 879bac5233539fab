// The in-memory decoders: units by protocol, the same units whatever the
// slicing of the stream, reads of exactly what they want, the header search,
// line assembly, units cut short, text values, and register requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "port_fixture.h"
#include "protocols/binary_decoder.h"
#include "protocols/stream_decoder.h"
#include "protocols/text_fields.h"
#include "support/frames.h"

namespace protocol_tests {
namespace {

using sorvanta_comm::BinaryStreamDecoder;
using sorvanta_comm::make_stream_decoder;
using sorvanta_comm::StreamDecoder;
using Event = StreamDecoder::Event;

// One line per unit: "sample 1 2", "empty", "malformed", "skipped",
// "reply AA 55", "status 5".
std::string describe(const StreamDecoder& decoder, Event event) {
  std::ostringstream out;
  switch (event) {
    // Each return hands back text built from the decoder's present state, so the unit has to be
    // described before the decoder is fed again.
    case Event::kNone:
      return "none";
    case Event::kSample:
      out << "sample";
      if (decoder.is_text()) {
        // Default stream formatting drops trailing zeros, so 12.0 prints as "12" and the expected
        // strings in the tables stay short.
        for (const double v : decoder.text_values()) out << ' ' << v;
      } else {
        for (const auto v : decoder.raw16()) out << ' ' << v;
      }
      return out.str();
    case Event::kEmpty:
      return "empty";
    case Event::kMalformed:
      return "malformed";
    case Event::kSkipped:
      return "skipped";
    case Event::kReadReply:
      out << "reply";
      // The cast to int prints the byte as a number instead of a character. There is no zero
      // padding, so 0x0A comes out as "A", which is how the tables spell it.
      for (const auto b : decoder.reply_bytes()) out << ' ' << std::hex << std::uppercase << int(b);
      return out.str();
    case Event::kStatus:
      return "status " + std::to_string(decoder.status_code());
  }
  return "?";
}

// Feeds `wire` in pieces of `piece` bytes (0: all at once) and lists the units.
std::vector<std::string> units_of(StreamDecoder& decoder, const Bytes& wire, std::size_t piece = 0) {
  std::vector<std::string> units;
  // An empty wire makes the step 0, which does no harm because the loop below then never runs.
  const std::size_t step = piece ? piece : wire.size();
  for (std::size_t start = 0; start < wire.size(); start += step) {
    std::span<const std::uint8_t> rest(wire.data() + start, std::min(step, wire.size() - start));
    // One piece may hold several units or only part of one, so decode() is called until the piece
    // is used up. What is left of an unfinished unit stays in the decoder for the next piece, or
    // for the next call of units_of() on the same decoder.
    while (!rest.empty()) {
      std::size_t used = 0;
      const Event event = decoder.decode(rest, used);
      EXPECT_LE(used, rest.size());
      // A call may report a unit without using a byte, or use bytes without a unit, but doing
      // neither would repeat for ever. The expectation records that, and the return below gets out
      // of the loop.
      EXPECT_TRUE(used > 0 || event != Event::kNone) << "no progress";
      if (used == 0 && event == Event::kNone) return units;
      rest = rest.subspan(used);
      if (event != Event::kNone) units.push_back(describe(decoder, event));
    }
  }
  return units;
}

sorvanta_comm::Aes<128>::Key test_key() {
  sorvanta_comm::Aes<128>::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The factory takes only a version number, so the key can only be given by constructing the
// version 2 decoder directly.
std::unique_ptr<StreamDecoder> decoder_for(int version) {
  // Version 2 under the key the test frames were enciphered with.
  if (version == 2) return std::make_unique<BinaryStreamDecoder>(test_key());
  return make_stream_decoder(version);
}

// Joins the parts in order, so that a case can put stray bytes or a second frame next to a
// ready-made one.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct UnitCase {
  const char* name;
  int version;
  Bytes wire;
  // Expected units in the wording of describe(), in stream order. A unit still incomplete at the
  // end of the wire is not listed.
  std::vector<std::string> units;
  // In these tables a refused unit adds 1 and a skipped unit adds the number of bytes dropped, so
  // "12 34" skipped as a pair counts 2 although it is one unit. Statuses add nothing.
  std::uint64_t malformed;  // the decoder's count afterwards
};

// Enciphered under 00 01 .. 0F: value i of a frame of count N is 1000 * i + 7 * N.
const Bytes kEnciphered8 = hex("FF FF 08 00 ae3fadb593412858131d33f17df7750e");
// The count is 0x11 = 17, but only 32 bytes follow, two cipher blocks of 16 bytes. They hold 16
// values, so the expected sample runs from 7 * 17 = 119 to 15119 and has no seventeenth value.
const Bytes kEnciphered17 =
    hex("FF FF 11 00 1dee49127c960a7cae8576547b6047c4c2462e298b16dbc1a4e99d4a2131a090");

// Counts and values are little-endian: 03 00 is 3, and 00 01 is 256. A FF FF among the values of a
// frame is the value 65535 and starts nothing, because the search for a header resumes only after
// the counted values.
std::vector<UnitCase> binary_cases() {
  // The search looks at pairs and drops both bytes, unless the second could begin a header; then
  // it drops one and keeps the other. FB FF 01 00 FA FF 01 00 FF FF on version 1 goes FB, then FF
  // 01, 00 FA, FF 01, then 00, leaving FF FF as the header: five skipped units, 1 + 2 + 2 + 2 + 1
  // = 8 bytes. On version 4 FA and FB may begin a header too, so 00 FA drops only the 00.
  return {
      {"values, high byte second", 1, hex("FF FF 03 00 01 00 02 00 FF FF FF FF 01 00 00 01"),
       {"sample 1 2 65535", "sample 256"}, 0},
      {"count 0 is an empty unit", 1, hex("FF FF 00 00 FF FF 01 00 05 00"), {"empty", "sample 5"}, 0},
      {"count 1024 is refused; the search goes on after the count", 1,
       hex("FF FF 00 04 FF FF 01 00 05 00"), {"malformed", "sample 5"}, 1},
      {"count 1023 is accepted", 1, test_support::binary_frame(std::vector<std::uint16_t>(1023, 7)),
       {"sample" + [] { std::string s; for (int i = 0; i < 1023; ++i) s += " 7"; return s; }()}, 0},
      {"a pair that is no header is skipped whole", 1, hex("12 34 FF FF 01 00 05 00"),
       {"skipped", "sample 5"}, 2},
      {"one stray byte: the search finds the header", 1, hex("00 FF FF 01 00 05 00"),
       {"skipped", "sample 5"}, 1},
      {"stray FF before a frame is taken as its header", 1, hex("FF FF FF 01 00 05 00 FF FF 01 00 06 00"),
       // FF FF, count 0x01FF: the next 1022 bytes would be its values; the
       // stream ends first, so nothing is reported.
       {}, 0},
      {"version 4 headers are no headers of version 1", 1, hex("FB FF 01 00 FA FF 01 00 FF FF 01 00 09 00"),
       {"skipped", "skipped", "skipped", "skipped", "skipped", "sample 9"}, 8},
      {"enciphered frames decipher", 2, cat({kEnciphered8, kEnciphered17}),
       {"sample 56 1056 2056 3056 4056 5056 6056 7056",
        "sample 119 1119 2119 3119 4119 5119 6119 7119 8119 9119 10119 11119 12119 13119 14119 15119"},
       0},
      {"enciphered: count 0 and 1024 read no ciphertext", 2, cat({hex("FF FF 00 00 FF FF 00 04"), kEnciphered8}),
       {"empty", "malformed", "sample 56 1056 2056 3056 4056 5056 6056 7056"}, 1},
      {"enciphered: a stray byte", 2, cat({hex("00"), kEnciphered8}),
       {"skipped", "sample 56 1056 2056 3056 4056 5056 6056 7056"}, 1},
      {"read reply, status, empty reply", 4,
       hex("FB FF 02 01 07 00 02 00 AA 55 FA FF 05 00 FB FF 02 01 07 00 00 00"),
       {"reply AA 55", "status 5", "reply"}, 0},
      {"unknown header dropped, frame after it decoded", 4, hex("34 12 FF FF 01 00 05 00"),
       {"skipped", "sample 5"}, 2},
      {"stray byte before a reply and a status", 4, hex("00 FB FF 01 00 02 00 01 00 7E 00 FA FF 01 00"),
       {"skipped", "reply 7E", "skipped", "status 1"}, 2},
      {"write request header is no reply", 4, hex("FC FF 00 00 FF FF 01 00 03 00"),
       {"skipped", "skipped", "skipped", "sample 3"}, 4},
  };
}

std::vector<UnitCase> text_cases() {
  // A field must be a whole number apart from white space around it. An empty field ends the
  // values, so "1,,2" gives 1 alone, but in "1,2," the last field is the line feed itself, which
  // is no number, and the line is refused. On version 3 an error code keeps its low 16 bits:
  // ERR65543 is 65543 - 65536 = 7. A bad reply line there comes out as a status and leaves the
  // malformed count at 0.
  return {
      {"values", 0, bytes_of("12,34.5,-1\n"), {"sample 12 34.5 -1"}, 0},
      {"an empty field ends the values", 0, bytes_of("1,,2\n"), {"sample 1"}, 0},
      {"leading empty field", 0, bytes_of(",1\n"), {"empty"}, 0},
      {"trailing comma leaves the line feed alone", 0, bytes_of("1,2,\n"), {"malformed"}, 1},
      {"line feed only", 0, bytes_of("\n"), {"malformed"}, 1},
      {"not a number", 0, bytes_of("7,x\n"), {"malformed"}, 1},
      {"out of range", 0, bytes_of("1e999\n"), {"malformed"}, 1},
      {"text after a number", 0, bytes_of("321,6x4\n"), {"malformed"}, 1},
      {"text after the last number", 0, bytes_of("1,2;\n"), {"malformed"}, 1},
      {"NUL after a number", 0, Bytes{'1', 0, ',', '2', '\n'}, {"malformed"}, 1},
      {"number forms, white space, CR", 0, bytes_of(" 0x1A , -INF,\t2.5 \r\n"), {"sample 26 -inf 2.5"}, 0},
      {"no line feed: no unit yet", 0, bytes_of("12,3"), {}, 0},
      {"sample lines on version 3", 3, bytes_of("1,2\n3\n"), {"sample 1 2", "sample 3"}, 0},
      {"read reply", 3, bytes_of("r5,3,2,0AFF\nR5,3,3,c0ffee\nr5,3,0,\n"),
       {"reply A FF", "reply C0 FF EE", "reply"}, 0},
      {"success and error lines", 3, bytes_of("OK\nO\nERR7\nE\nERR65543\nERR1\n"),
       {"status 1", "status 1", "status 7", "status 0", "status 7", "status 1"}, 0},
      {"malformed replies report their status", 3,
       bytes_of("r5,3,2,0AF\nr5,3,2\nr5,x,2,0AFF\nr5,3,1,0\nr5,3,2,0AFF,1\n"),
       {"status 2", "status 406", "status 404", "status 404", "status 406"}, 0},
      {"a lone line feed is no unit of version 3", 3, bytes_of("\n"), {"malformed"}, 1},
  };
}

void check_units(const std::vector<UnitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version ") + std::to_string(c.version) + ": " + c.name);
    // Every run gets a new decoder, since both a partial unit and the malformed count live in it
    // and would carry over into the next comparison.
    auto whole = decoder_for(c.version);
    EXPECT_EQ(units_of(*whole, c.wire), c.units);
    EXPECT_EQ(whole->malformed(), c.malformed);
    // Any slicing gives the same units: one byte at a time, and every split in two.
    auto bytewise = decoder_for(c.version);
    EXPECT_EQ(units_of(*bytewise, c.wire, 1), c.units);
    // The size test keeps long wires out of the split loop. The frame of 1023 values has 4 + 2046
    // = 2050 bytes and would otherwise be decoded 2049 times.
    for (std::size_t split = 1; split < c.wire.size() && c.wire.size() < 200; ++split) {
      auto decoder = decoder_for(c.version);
      Bytes first(c.wire.begin(), c.wire.begin() + split);
      Bytes second(c.wire.begin() + split, c.wire.end());
      // The first call may end inside a unit. The second goes to the same decoder and must finish
      // that unit, so the two lists joined equal the list of the unsplit stream.
      auto units = units_of(*decoder, first);
      const auto more = units_of(*decoder, second);
      units.insert(units.end(), more.begin(), more.end());
      // A mismatch leaves check_units() at once, so the remaining cases of the table do not run
      // after it.
      ASSERT_EQ(units, c.units) << "split at " << split;
      EXPECT_EQ(decoder->malformed(), c.malformed);
    }
  }
}

TEST(StreamDecoder, BinaryUnitsWhateverTheSlicing) { check_units(binary_cases()); }

TEST(StreamDecoder, TextUnitsWhateverTheSlicing) { check_units(text_cases()); }

// A reader that takes exactly wanted() bytes each time from an in-memory stream.
struct WantedReader {
  // Holds only a reference, so the decoder must outlive the reader. Several readers may follow one
  // another on one decoder, each with its own offset and read count.
  explicit WantedReader(StreamDecoder& d) : decoder(d) {}
  // Reads until a unit (or the end of the stream); returns its event.
  Event next(const Bytes& wire) {
    while (offset < wire.size()) {
      // Near the end of the stream fewer bytes may be left than the decoder wants. The loop relies
      // on wanted() being at least 1, as a read of nothing would not move the offset.
      const std::size_t want = std::min(decoder.wanted(), wire.size() - offset);
      ++reads;
      std::size_t used = 0;
      const Event event = decoder.decode(std::span(wire.data() + offset, want), used);
      EXPECT_EQ(used, want) << "a read of what the decoder wants is consumed whole";
      offset += used;
      if (event != Event::kNone) return event;
    }
    return Event::kNone;
  }
  StreamDecoder& decoder;
  // Kept between calls of next(), so each call goes on where the last unit ended. All calls on one
  // reader must therefore pass the same wire.
  std::size_t offset = 0;
  int reads = 0;
};

TEST(StreamDecoder, AlignedFramesCostThreeReadsAndASearchOneByteAtATime) {
  for (const int version : {1, 2, 4}) {
    SCOPED_TRACE(version);
    auto decoder = decoder_for(version);
    const Bytes frame = version == 2 ? kEnciphered8 : test_support::binary_frame({1, 2, 3, 4, 5, 6, 7, 8});
    Bytes wire;
    for (int i = 0; i < 5; ++i) wire.insert(wire.end(), frame.begin(), frame.end());
    WantedReader reader(*decoder);
    // Each aligned frame takes one read for the header, one for the count and one for the values,
    // so five frames take the 15 reads expected below.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader.next(wire), Event::kSample);
    EXPECT_EQ(reader.reads, 15);

    // Two stray bytes: one miss (skipping the pair), then aligned again.
    const Bytes shifted = cat({hex("00 00 00"), frame, frame});
    // A new reader starts at offset 0 with no reads counted, while the decoder goes on from the
    // frame boundary it has just reached. The stream opens with three zero bytes: the first read
    // takes 00 00, and the second takes 00 FF, of which the decoder keeps the FF.
    WantedReader after(*decoder);
    EXPECT_EQ(after.next(shifted), Event::kSkipped);  // 00 00
    EXPECT_EQ(decoder->wanted(), 2u);
    EXPECT_EQ(after.next(shifted), Event::kSkipped);  // 00 FF: FF may begin a header
    // With FF already held, one byte completes the header. Asking for two would take the first
    // count byte along with it.
    EXPECT_EQ(decoder->wanted(), 1u);
    EXPECT_EQ(after.next(shifted), Event::kSample);
    EXPECT_EQ(after.next(shifted), Event::kSample);
    // The first frame still costs three reads, for its second header byte, its count and its
    // values, so the total is 8.
    EXPECT_EQ(after.reads, 2 + 3 + 3);  // 2 misses, the first frame's rest, the second frame
  }
}

TEST(StreamDecoder, UnitsCutShort) {
  struct CutCase {
    int version;
    Bytes partial;
    std::string cut;  // the unit cut_short() reports
    // What in_unit() says before the cut. A lone FF is not yet inside a unit, though cutting it
    // short still reports a skipped byte.
    bool in_unit;
  };
  // For a version 4 reply the status tells how far it came: 408 in the first field, 407 in the
  // second, 406 in the length, 405 in the data. A cut status unit gives 409. Text decoders report
  // nothing and keep what they hold.
  const CutCase cases[] = {
      {1, {}, "none", false},
      {1, hex("FF"), "skipped", false},
      {1, hex("FF FF"), "malformed", true},
      {1, hex("FF FF 02 00 01 00 02"), "malformed", true},
      {2, hex("FF FF 08 00 ae3f"), "malformed", true},
      {4, hex("FB FF 02"), "status 408", true},
      {4, hex("FB FF 02 01"), "status 407", true},
      {4, hex("FB FF 02 01 07 00 02"), "status 406", true},
      {4, hex("FB FF 02 01 07 00 02 00 AA"), "status 405", true},
      {4, hex("FA FF 05"), "status 409", true},
      {0, bytes_of("12,3"), "none", true},
      {3, bytes_of("r5,3"), "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + ": " + std::to_string(c.partial.size()) + " bytes");
    auto decoder = decoder_for(c.version);
    EXPECT_TRUE(units_of(*decoder, c.partial).empty());
    // Asked before cut_short(), because that call ends a partial binary unit.
    EXPECT_EQ(decoder->in_unit(), c.in_unit);
    EXPECT_EQ(describe(*decoder, decoder->cut_short()), c.cut);
    // Afterwards the next unit decodes from its own first byte.
    const Bytes next = decoder->is_text() ? bytes_of("4,5\n")
                       : c.version == 2   ? kEnciphered8
                                          : test_support::binary_frame({9});
    const auto units = units_of(*decoder, next);
    ASSERT_EQ(units.size(), 1u);
    if (decoder->is_text()) {
      // A line is only complete at its line feed: the cut part joins the next.
      EXPECT_EQ(units[0], c.version == 0 ? "sample 12 34 5" : "status 406");
    } else {
      // rfind() with position 0 can only match at the start, so this tests the prefix alone.
      EXPECT_EQ(units[0].rfind("sample", 0), 0u) << units[0];
    }
  }
}

// Version 4: a read reply header starts a reply only while the gate is open.
TEST(StreamDecoder, ReadRepliesOnlyWhileAReadIsOutstanding) {
  const Bytes reply = hex("FB FF 02 01 07 00 02 00 AA 55");
  const Bytes frame = hex("FF FF 01 00 05 00");
  bool outstanding = false;
  auto decoder = decoder_for(4);
  // The lambda captures by reference, so changing the variable later opens the gate without
  // setting it again. Without a gate, as in the unit tables, version 4 takes every reply header.
  decoder->set_read_reply_gate([&] { return outstanding; });
  // Taken as a reply, FB FF 00 10 would swallow the frame behind it: FF FF as the second field, 01
  // 00 as a length of 1 and 05 as the data. With the gate closed the header is dropped as a pair,
  // and the frame survives.
  EXPECT_EQ(units_of(*decoder, cat({hex("FB FF 00 10"), frame})),
            (std::vector<std::string>{"skipped", "skipped", "sample 5"}));
  EXPECT_EQ(decoder->malformed(), 4u) << "the header's two bytes, then the two after it";
  outstanding = true;
  EXPECT_EQ(units_of(*decoder, cat({reply, frame})), (std::vector<std::string>{"reply AA 55", "sample 5"}));
}

TEST(StreamDecoder, ResetForgetsThePartialUnit) {
  auto text = make_stream_decoder(0);
  units_of(*text, bytes_of("12,3"));
  // Unlike cut_short(), reset() drops the text held so far, so the "4" that follows is a value of
  // its own and does not become 34.
  text->reset();
  EXPECT_FALSE(text->in_unit());
  EXPECT_EQ(units_of(*text, bytes_of("4\n")), std::vector<std::string>{"sample 4"});
  auto binary = make_stream_decoder(4);
  // Leaves the decoder in the middle of a reply. Without the reset, the FF FF of the next frame
  // would be read as the reply's second field.
  units_of(*binary, hex("FB FF 02 01"));
  binary->reset();
  EXPECT_EQ(units_of(*binary, hex("FF FF 01 00 05 00")), std::vector<std::string>{"sample 5"});
}

TEST(StreamDecoder, LinesUpToTheLimitAndLongerOnesDiscardedWhole) {
  std::string longest;  // kMaxLineBytes with its line feed
  while (longest.size() + 2 < StreamDecoder::kMaxLineBytes) longest += "1,";
  // The loop adds two bytes at a time, so the length before this line is even. The last value and
  // the line feed bring the line to the limit exactly, which the assertion below confirms.
  longest += longest.size() + 2 == StreamDecoder::kMaxLineBytes ? "1\n" : "\n";
  ASSERT_EQ(longest.size(), StreamDecoder::kMaxLineBytes);
  // One byte over the limit, the shortest line that must be refused.
  const std::string too_long = "1" + longest;
  std::string huge;  // 1 MiB
  while (huge.size() < (1u << 20)) huge += "12345,";
  huge += "6\n";

  for (const int version : {0, 3}) {
    // The pieces are the whole stream, blocks of 4095 bytes that cut through the long lines at
    // shifting places, and single bytes.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{4095}, std::size_t{1}}) {
      SCOPED_TRACE(std::to_string(version) + ", pieces of " + std::to_string(piece));
      auto decoder = make_stream_decoder(version);
      auto units = units_of(*decoder, bytes_of(longest + too_long + huge + "7,8\n"), piece);
      ASSERT_EQ(units.size(), 4u);
      EXPECT_EQ(units[0].rfind("sample 1 1 1", 0), 0u);
      // describe() puts a space before each value. 32768 values of one digit, each with a comma or
      // the line feed, make 65536 bytes.
      EXPECT_EQ(std::count(units[0].begin(), units[0].end(), ' '), 32768);
      EXPECT_EQ(units[1], "malformed");
      EXPECT_EQ(units[2], "malformed");
      // Decoding has to resume right after the line feed of the discarded line, with nothing of it
      // left over.
      EXPECT_EQ(units[3], "sample 7 8");
      // A discarded line counts once, however many pieces it came in.
      EXPECT_EQ(decoder->malformed(), 2u);
    }
  }
}

TEST(StreamDecoder, VersionsAndTheirKinds) {
  for (int version = 0; version <= 4; ++version) {
    const auto decoder = make_stream_decoder(version);
    EXPECT_EQ(decoder->version(), version);
    EXPECT_EQ(decoder->is_text(), version == 0 || version == 3);
    EXPECT_GE(decoder->wanted(), 1u);
    EXPECT_FALSE(decoder->in_unit());
  }
  for (const int version : {-1, 5}) EXPECT_THROW(make_stream_decoder(version), std::invalid_argument);
}

// Every field converts to the value the C library's strtod gives (bit for
// bit), whichever path takes it.
TEST(TextFields, ValuesAreExactlyTheCLibrarys) {
  const auto reference = [](const std::string& field) -> std::optional<double> {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // spoil the check below.
    errno = 0;
    const double value = std::strtod(field.c_str(), &end);
    if (end == field.c_str() || errno == ERANGE) return std::nullopt;
    // Only white space may follow the number. "1.5x" stops at the x and has no value, while
    // "\t8\r\n" is 8.
    for (const char* p = end; *p; ++p) {
      if (!std::strchr(" \t\n\v\f\r", *p)) return std::nullopt;
    }
    return value;
  };
  const auto same = [](std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    // Comparing bytes tells -0 from 0, which == would call equal. Two NaNs match whatever their
    // bits are.
    return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0 || (std::isnan(*a) && std::isnan(*b));
  };
  // Many entries sit on rounding edges. 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and rounds to the even one, 9007199254740992; with .0000000001 added it must round up to
  // 9007199254740994.
  std::vector<std::string> fields = {
      "0", "-0", "00012", "5.", "-5.", ".5", "-.5", "+1", "0.1", "0.30000000000000004", "123456789.125",
      "9007199254740993", "9007199254740993.0000000001", "1.7976931348623157", "2.2250738585072014",
      "4.9406564584124654", "12345678901234567890123456789012345678.9", "0.0000000000000000000000000000000000001",
      "123456789012345678901234567890123456789012", " 7 ", "\t8\r\n", "1e5", "1E-5", "0x1A", "inf", "-nan",
      "1e999", "1e-400", "2.5e-310", "1.5x", "1..5", "-", "", " ", "1-", "--1", "1,5",
  };
  // The fixed seed gives the same fields on every run, so a failure can be repeated.
  std::mt19937_64 random(12);
  for (int i = 0; i < 20000; ++i) {
    std::string field;
    if (random() % 4 == 0) field += '-';
    const int digits = 1 + static_cast<int>(random() % 25);
    // Runs from 0 to digits + 1. At 0 the field begins with the point, and the two highest values
    // are never reached by the loop, which leaves a plain integer.
    const int point = static_cast<int>(random() % (digits + 2));
    for (int d = 0; d < digits; ++d) {
      if (d == point) field += '.';
      field += static_cast<char>('0' + random() % 10);
    }
    fields.push_back(field);
  }
  for (const auto& field : fields) {
    ASSERT_TRUE(same(sorvanta_comm::text_fields::to_double(field), reference(field))) << '"' << field << '"';
  }
}

TEST(RegisterRequests, BytesByVersion) {
  using sorvanta_comm::register_read_request;
  using sorvanta_comm::register_write_request;
  EXPECT_EQ(register_read_request(3, 5, 3), bytes_of("r5,3,0\n"));
  EXPECT_EQ(register_read_request(3, 65535, 0), bytes_of("r65535,0,0\n"));
  // The third field counts bytes, not hex digits: two bytes are written as four digits. Empty data
  // still keeps its comma, as the next check shows.
  EXPECT_EQ(register_write_request(3, 5, 3, hex("01 AB")), bytes_of("w5,3,2,01AB\n"));
  EXPECT_EQ(register_write_request(3, 1, 2, {}), bytes_of("w1,2,0,\n"));
  // The 16-bit fields go out low byte first, so 0x0102 becomes 02 01. A read request carries a
  // length of 0.
  EXPECT_EQ(register_read_request(4, 0x0102, 7), hex("FB FF 02 01 07 00 00 00"));
  EXPECT_EQ(register_write_request(4, 1, 2, hex("10 20 30")), hex("FC FF 01 00 02 00 03 00 10 20 30"));
  // 65535 is the largest length a 16-bit field can carry. The 8 bytes before the data are the
  // header and three such fields.
  EXPECT_EQ(register_write_request(4, 1, 2, Bytes(65535, 0)).size(), 8u + 65535u);
  try {
    register_write_request(4, 1, 2, Bytes(65536, 0));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Register write data is longer than 65535 bytes");
  }
  // Only versions 3 and 4 have register requests; the other versions are refused for reads and
  // writes alike.
  for (const int version : {0, 1, 2, 5}) {
    EXPECT_THROW(register_read_request(version, 1, 2), std::invalid_argument);
    EXPECT_THROW(register_write_request(version, 1, 2, {}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace protocol_tests
