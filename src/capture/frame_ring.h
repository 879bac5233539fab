// The bounded store of captured frames: each frame's raw values at their real
// width (16-bit values for the binary protocols, doubles for the text ones),
// its calibrated values when there is a calibration, its number and its three
// times (the read's Unix and monotonic times and its sample time). Frames are
// numbered from 0 in capture order and readable once stamped with their
// sample times; a full ring drops its oldest frame for each new one, and
// frames that every reader has taken are released. Its memory follows the
// frames it holds: storage comes in blocks of consecutive slots, allocated
// as frames first fill them; a block whose frames are all released becomes
// the spare that the next block to fill takes, so a stream that its readers
// keep up with writes into the same few blocks, mapped and warm. Not
// synchronised: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorvanta_comm {

// Allocates as std::allocator, but leaves the elements that a resize adds
// uninitialised: a batch's rows are copied in whole, never zeroed first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using Rows = std::vector<T, UninitializedAllocator<T>>;

// Frames of one width taken from a ring, laid out row by row.
struct FrameBatch {
  bool text = false;         // raw values in raw_text, else in raw16
  bool calibrated = false;   // calibrated rows are present (outputs wide)
  std::size_t frames = 0;
  std::size_t width = 0;     // raw values per frame
  std::size_t outputs = 0;   // calibrated values per frame
  Rows<std::uint16_t> raw16;
  Rows<double> raw_text;
  Rows<double> values;  // calibrated, frames x outputs
  Rows<double> host_time;
  Rows<double> mono_time;
  Rows<double> sample_time;
  Rows<std::uint64_t> seq;

  void clear();
};

class FrameRing {
 public:
  // The widest frame a ring stores; wider ones are the decoder's to refuse.
  static constexpr std::size_t kMaxWidth = 1023;

  // Frames per block of storage (fewer when the capacity is smaller).
  static constexpr std::size_t kBlockFrames = 256;

  // `capacity` frames (>= 1). `outputs` calibrated values per frame when
  // `calibrated`. Each block's room per frame grows with the widest frame
  // seen. A failed allocation throws std::runtime_error naming the capacity,
  // the width and the bytes.
  FrameRing(std::size_t capacity, bool text, bool calibrated, std::size_t outputs);

  // Numbers of the oldest frame held and of the next frame to be readable
  // (frames up to end() are stamped).
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return stamped_; }
  // The number the next frame pushed gets.
  std::uint64_t next() const { return end_; }

  // Bytes of storage allocated now.
  std::size_t bytes_held() const;

  // Appends one frame (width 1..kMaxWidth), dropping the oldest when full;
  // `calibrated` holds `outputs` values (ignored without a calibration).
  // Returns the frame's number.
  std::uint64_t push(std::span<const std::uint16_t> raw, std::span<const double> calibrated,
                     double host_time, double mono_time);
  std::uint64_t push(std::span<const double> raw, std::span<const double> calibrated,
                     double host_time, double mono_time);

  // The sample times of the frames pushed since the previous stamp, in
  // order (as many); those frames become readable.
  void stamp(std::span<const double> sample_times);
  std::size_t unstamped() const { return static_cast<std::size_t>(end_ - stamped_); }

  // Releases the frames before `upto` (clamped to end()): every reader has
  // taken them. begin() moves there; blocks left without frames are freed,
  // one of them kept as the spare.
  void release(std::uint64_t upto);

  // Appends to `out` the frames from `from` (>= begin()) on that have the
  // width of frame `from`, at most `max_frames`; returns the number after the
  // last one taken. `out` must be empty or hold frames of that width.
  std::uint64_t copy(std::uint64_t from, std::size_t max_frames, FrameBatch& out) const;

 private:
  struct Meta {
    double host_time;
    double mono_time;
    double sample_time;
    std::uint16_t width;
  };
  // The storage of kBlockFrames consecutive slots (fewer for the last).
  struct Block {
    std::size_t frames = 0;  // rows allocated
    std::unique_ptr<std::uint16_t[]> raw16;
    std::unique_ptr<double[]> raw_text;
    std::unique_ptr<double[]> values;
    std::unique_ptr<Meta[]> meta;
  };
  template <typename T>
  std::uint64_t push_values(std::span<const T> raw, std::span<const double> calibrated,
                            double host_time, double mono_time);
  // Room for a frame of `width` in slot `s`: its block exists, wide enough,
  // and is write_block_.
  void make_room(std::size_t s, std::size_t width);
  void free_block(std::size_t b);
  Block allocate(std::size_t frames, std::size_t width) const;
  [[noreturn]] void out_of_memory(std::size_t width) const;
  std::size_t slot(std::uint64_t seq) const { return static_cast<std::size_t>(seq % capacity_); }
  std::size_t next_slot(std::size_t s) const { return s + 1 == capacity_ ? 0 : s + 1; }
  // The block of slot `s` and its row there: every block starts at a multiple
  // of kBlockFrames (a ring of fewer slots has one block, from slot 0).
  static std::size_t block_of(std::size_t s) { return s / kBlockFrames; }
  static std::size_t row_of(std::size_t s) { return s % kBlockFrames; }
  std::size_t frames_in(std::size_t block) const;
  // The storage of block `b`, which holds frames.
  const Block& block(std::size_t b) const { return blocks_.find(b)->second; }
  Block& block(std::size_t b) { return blocks_.find(b)->second; }

  const std::size_t capacity_;
  const bool text_;
  const bool calibrated_;
  const std::size_t outputs_;
  std::size_t slot_width_ = 0;  // raw values room per slot, the same in every block
  std::unordered_map<std::size_t, Block> blocks_;  // by block number, those that hold frames
  Block spare_;                                   // a block without frames, or none (no meta)
  Block* write_block_ = nullptr;                  // the block of the last frame pushed
  std::size_t write_index_ = 0;                   // its number
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;      // pushed
  std::size_t end_slot_ = 0;   // slot(end_)
  std::uint64_t stamped_ = 0;  // stamped
};

}  // namespace sorvanta_comm
