// The port's read-ahead: bytes received from the device and not yet handed
// to a caller. One receive (a read() of a terminal, a bulk transfer on USB)
// takes whatever has arrived into the free room at its end; reads, lines and
// drains are served from its front. Touched only under the port's read lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace serial {

class InputBuffer {
 public:
  // Room for the largest receive of either device kind with bytes pending:
  // a pseudo-terminal hands over at most 4,095 bytes per read, a USB
  // transfer at most 8 packets of 512 bytes.
  static constexpr std::size_t kCapacity = 64 * 1024;

  InputBuffer() : bytes_(kCapacity) {}

  std::size_t pending() const { return end_ - begin_; }
  std::span<const std::uint8_t> peek() const { return {bytes_.data() + begin_, pending()}; }

  // Moves up to `size` pending bytes to `out`; returns the count.
  std::size_t take(std::uint8_t* out, std::size_t size) {
    const std::size_t count = std::min(size, pending());
    if (count != 0) std::memcpy(out, bytes_.data() + begin_, count);
    consume(count);
    return count;
  }
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }

  // Free room after the pending bytes, at least `wanted` bytes of it when
  // the buffer can give that (pending bytes move to the front).
  std::span<std::uint8_t> room(std::size_t wanted) {
    if (kCapacity - end_ < wanted && begin_ != 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, pending());
      end_ -= begin_;
      begin_ = 0;
    }
    return {bytes_.data() + end_, kCapacity - end_};
  }
  // `count` bytes were written into the room.
  void added(std::size_t count) { end_ += count; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace serial
