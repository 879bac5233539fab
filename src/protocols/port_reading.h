// The protocol classes' side of the decoders: reading from a port exactly
// the bytes a decoder wants, and turning its units into the session's
// samples.
#pragma once

#include <cstdint>
#include <vector>

#include "protocols/stream_decoder.h"
#include "serial/serial.h"

namespace sorvanta_comm {

struct PortEvent {
  StreamDecoder::Event event = StreamDecoder::Event::kNone;
  bool cut = false;  // the port's read deadline ended the unit (cut_short)
};

// Reads decoder.wanted() bytes at a time into `buffer` (its count in
// `last_read_size`) and feeds them, until the decoder reports something, a
// read comes back short (the decoder is then told so), or, with
// `until_unit`, a unit is under way. On an aligned binary stream that is one
// read for the header, one for the count and one for the rest of the frame.
PortEvent read_unit(StreamDecoder& decoder, serial::Serial& port, std::vector<std::uint8_t>& buffer,
                    std::uint64_t& last_read_size, bool until_unit);

// Feeds all of `bytes`; the last event wins (a caller that hands over at
// most one unit gets its event).
StreamDecoder::Event feed_all(StreamDecoder& decoder, const std::uint8_t* bytes, std::size_t size);

// The session's sample of a unit: true with `data` := its values for a
// sample; true with `data` emptied for an empty sample or (binary) a refused
// count; false with `data` emptied for a binary frame cut short or a rejected
// line; false with `data` untouched for anything else.
bool take_sample(const StreamDecoder& decoder, PortEvent unit, std::vector<double>& data);

}  // namespace sorvanta_comm
