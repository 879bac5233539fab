#include "protocols/port_reading.h"

#include <span>

namespace sorvanta_comm {

using Event = StreamDecoder::Event;

PortEvent read_unit(StreamDecoder& decoder, serial::Serial& port, std::vector<std::uint8_t>& buffer,
                    std::uint64_t& last_read_size, bool until_unit) {
  for (;;) {
    if (until_unit && decoder.in_unit()) return {};
    const std::size_t want = decoder.wanted();
    buffer.clear();
    last_read_size = port.read(buffer, want);
    // Reads never reach past the current step, so a unit can only end with
    // the last byte read.
    const Event event = feed_all(decoder, buffer.data(), buffer.size());
    if (event != Event::kNone) return {event, false};
    if (last_read_size < want) return {decoder.cut_short(), true};
  }
}

Event feed_all(StreamDecoder& decoder, const std::uint8_t* bytes, std::size_t size) {
  Event last = Event::kNone;
  std::size_t offset = 0;
  while (offset < size) {
    std::size_t used = 0;
    const Event event = decoder.decode(std::span<const std::uint8_t>(bytes + offset, size - offset), used);
    offset += used;
    if (event != Event::kNone) last = event;
  }
  return last;
}

bool take_sample(const StreamDecoder& decoder, PortEvent unit, std::vector<double>& data) {
  switch (unit.event) {
    case Event::kSample:
      if (decoder.is_text()) {
        const auto values = decoder.text_values();
        data.assign(values.begin(), values.end());
      } else {
        const auto values = decoder.raw16();
        data.resize(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) data[k] = values[k];
      }
      return true;
    case Event::kEmpty:
      data.clear();
      return true;
    case Event::kMalformed:
      // A binary frame with a refused count is the empty sample; one cut
      // short, or a rejected line, is nothing.
      data.clear();
      return !decoder.is_text() && !unit.cut;
    default:
      return false;
  }
}

}  // namespace sorvanta_comm
