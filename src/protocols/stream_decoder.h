// In-memory decoders of the five wire protocols: bytes in, frames, lines and
// register replies out, with no port and no clock. This is the one place where
// each protocol's frame format is known; the session's protocol classes and
// the capture both decode through it.
//
// A decoder is fed any slicing of the stream (one byte at a time or 64 KiB at
// once, split anywhere) and yields exactly the same units. Partial units are
// kept across calls. After a unit it cannot use, a binary decoder searches byte
// by byte for the next header of its protocol (FF FF; on version 4 also FB FF
// and FA FF); a text decoder waits for the next line feed.
//
// Units by protocol:
// - binary (1, 2, 4): a sample frame is kSample; a count of 0 is kEmpty; a
//   count above 1023 is kMalformed and the search goes on after the count
//   word. Version 4 adds read replies (kReadReply) and status replies
//   (kStatus, the code as sent). A read reply header (FB FF) starts a reply
//   only while the read-reply gate is open (a register read is outstanding);
//   else its two bytes are skipped (kSkipped) and the search goes on, so a
//   stray header with a large count cannot swallow the stream.
// - text (0, 3): a line is complete only at its line feed and is at most
//   kMaxLineBytes long, line feed included; a longer line is discarded whole
//   (one kMalformed at its line feed). A line whose fields do not all convert
//   is kMalformed; a line whose first field is empty is kEmpty. Version 3
//   adds "O" and "E" lines (kStatus: 1, or the line's error code) and "R"/"r"
//   read replies (kReadReply, or kStatus with 404, 406 or the count when the
//   reply is malformed); a line shorter than two bytes is kMalformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocols/protocol_facts.h"

namespace sorvanta_comm {

class StreamDecoder {
 public:
  enum class Event : std::uint8_t {
    kNone,       // every byte given was consumed and no unit is complete yet
    kSample,     // a sample with at least one value: raw16() or text_values()
    kEmpty,      // a well-formed unit without values (binary count 0)
    kMalformed,  // a unit was discarded (counted in malformed())
    kSkipped,    // bytes were skipped while searching for a header (a miss)
    kReadReply,  // versions 3 and 4: a register read reply, reply_bytes()
    kStatus,     // versions 3 and 4: a status / success / error reply, status_code()
  };

  virtual ~StreamDecoder() = default;

  // Consumes bytes from the front of `in` up to the end of the first unit
  // that completes (or up to the first miss while searching), or all of
  // them; `consumed` := the count taken. Returns what happened.
  virtual Event decode(std::span<const std::uint8_t> in, std::size_t& consumed) = 0;

  // Bytes the decoder needs before it can finish its current step (>= 1).
  // A port reader that reads exactly this many bytes each time makes the
  // same reads on an aligned stream as a frame-by-frame reader. Always 1 for
  // the text protocols (a line's length is known only at its line feed).
  virtual std::size_t wanted() const = 0;

  // Forgets a partial unit (and a partial line), as after a lost connection.
  virtual void reset() = 0;

  // The stream paused for longer than a port read's deadline. Binary: a unit
  // cut short is dropped (kMalformed; kSkipped for a lone header byte), and on
  // version 4 a reply cut short completes with the status of its missing field
  // (kStatus: 408 address, 407 id, 406 count, 405 data, 409 status code).
  // Text: nothing happens (kNone), a line is only complete at its line feed.
  virtual Event cut_short() = 0;

  // True while a unit is under way: past its header, or within a line.
  virtual bool in_unit() const = 0;

  // True while a part of a unit with a deadline of its own is under way
  // (binary: a header byte held, or a field or the values begun); the
  // part's number, part(), changes whenever a new one begins. Text lines
  // have no parts (a line ends only at its line feed).
  virtual bool in_part() const { return false; }
  std::uint64_t part() const { return part_; }

  // Version 4: a read reply header starts a reply only while `gate` returns
  // true (called on the decoding thread). No gate: every reply header does.
  void set_read_reply_gate(std::function<bool()> gate) { read_reply_gate_ = std::move(gate); }

  // Longest text line, line feed included.
  static constexpr std::size_t kMaxLineBytes = 65536;

  // Wire protocol version, 0..4.
  virtual int version() const = 0;
  // True for versions 0 and 3 (values are doubles), false for 1, 2, 4
  // (values are unsigned 16-bit).
  bool is_text() const { return protocol::is_text(version()); }

  // After kSample, until the next decode(): the sample's values.
  std::span<const std::uint16_t> raw16() const { return values16_; }
  std::span<const double> text_values() const { return values_text_; }
  // After kReadReply / kStatus, until the next decode().
  const std::vector<std::uint8_t>& reply_bytes() const { return reply_; }
  std::uint16_t status_code() const { return status_; }

  // Running counts since construction: units discarded (kMalformed) plus
  // bytes skipped while searching for a header (kSkipped). Replies reported
  // with an error status are not counted.
  std::uint64_t malformed() const { return malformed_; }

 protected:
  std::vector<std::uint16_t> values16_;
  std::vector<double> values_text_;
  std::vector<std::uint8_t> reply_;
  std::uint16_t status_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t part_ = 0;
  std::function<bool()> read_reply_gate_;
};

// A decoder for protocol version 0..4; std::invalid_argument otherwise.
// Version 2 deciphers with the key built into the library.
std::unique_ptr<StreamDecoder> make_stream_decoder(int version);

// The bytes of a register request as the sensor of `version` (3 or 4) expects
// them. Throws "Register write data is longer than 65535 bytes" where the
// count cannot describe the data.
std::vector<std::uint8_t> register_read_request(int version, std::uint16_t address, std::uint16_t id);
std::vector<std::uint8_t> register_write_request(int version, std::uint16_t address,
                                                 std::uint16_t id,
                                                 std::span<const std::uint8_t> data);

}  // namespace sorvanta_comm
