// The part deadline (protocol_facts.h: kPartDeadlineMs) for a decoder fed
// from drains rather than from deadline-bounded reads: a part under way at
// the end of a drain starts its clock then (or keeps the one it had); when
// the deadline passes with nothing more arrived, the part is cut short and
// what it got is dropped, so the next bytes are read as a new header and a
// frame cut short is never joined to the next one.
#pragma once

#include <chrono>
#include <optional>

#include "protocols/protocol_facts.h"
#include "protocols/stream_decoder.h"

namespace sorvanta_comm {

class PartClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDeadline = std::chrono::milliseconds(protocol::kPartDeadlineMs);

  // After bytes read at `now` were fed.
  void fed(const StreamDecoder& decoder, Clock::time_point now) {
    if (!decoder.in_part()) {
      started_.reset();
    } else if (!started_ || decoder.part() != part_) {
      part_ = decoder.part();
      started_ = now;
    }
  }

  // When the part under way runs out; none when no part is under way.
  std::optional<Clock::time_point> deadline() const {
    if (!started_) return std::nullopt;
    return *started_ + kDeadline;
  }

  // A look at the port found nothing at `now`: once the deadline has passed,
  // the part is cut short (StreamDecoder::cut_short) and its event returned;
  // kNone otherwise.
  StreamDecoder::Event expire(StreamDecoder& decoder, Clock::time_point now) {
    if (!started_ || now < *started_ + kDeadline) return StreamDecoder::Event::kNone;
    started_.reset();
    return decoder.cut_short();
  }

 private:
  std::optional<Clock::time_point> started_;
  std::uint64_t part_ = 0;
};

}  // namespace sorvanta_comm
