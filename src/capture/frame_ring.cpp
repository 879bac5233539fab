/*
 * Keeps captured frames in a ring of slots whose storage is cut into blocks made on demand. A
 * frame's number modulo the capacity gives its slot, and the slot gives its block and row, so no
 * index is stored. Frames enter through push, which may widen the storage or drop the oldest;
 * stamp then makes them readable, copy appends runs of them to a batch, and release gives up
 * emptied blocks. Three counters carry the state: begin_ is the oldest frame held, stamped_ bounds
 * what can be read or released, and end_ is the next number to give.
 */
#include "capture/frame_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace sorvanta_comm {

// The vectors keep their capacity, so a reused batch need not allocate again. With frames at 0,
// copy accepts a new width.
void FrameBatch::clear() {
  frames = 0;
  width = 0;
  raw16.clear();
  raw_text.clear();
  values.clear();
  host_time.clear();
  mono_time.clear();
  sample_time.clear();
  seq.clear();
}

namespace {

// `rows` rows of `width` values, `stride` apart in `from`, packed into `to`.
template <typename T>
void copy_rows(T* to, const T* from, std::size_t rows, std::size_t width, std::size_t stride) {
  if (width == stride) {
    std::memcpy(to, from, rows * width * sizeof(T));
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(to + r * width, from + r * stride, width * sizeof(T));
}

}  // namespace

FrameRing::FrameRing(std::size_t capacity, bool text, bool calibrated, std::size_t outputs)
    : capacity_(capacity),
      text_(text),
      calibrated_(calibrated),
      outputs_(calibrated ? outputs : 0) {
  // slot() takes frame numbers modulo the capacity, so zero would divide by zero.
  if (capacity_ == 0) throw std::invalid_argument("capacity must be at least 1 frame");
}

std::size_t FrameRing::frames_in(std::size_t block) const {
  // With capacity 600, blocks 0 and 1 have 256 rows and block 2 has 600 - 512 = 88.
  return std::min(kBlockFrames, capacity_ - block * kBlockFrames);
}

std::size_t FrameRing::bytes_held() const {
  const std::size_t per_frame = slot_width_ * (text_ ? sizeof(double) : sizeof(std::uint16_t)) +
                                outputs_ * sizeof(double) + sizeof(Meta);
  std::size_t frames = spare_.frames;
  for (const auto& [b, storage] : blocks_) frames += storage.frames;
  return frames * per_frame;
}

void FrameRing::out_of_memory(std::size_t width) const {
  // Computed in double because the product with a huge capacity could overflow size_t.
  const double per_frame = static_cast<double>(width * (text_ ? sizeof(double) : sizeof(std::uint16_t)) +
                                               outputs_ * sizeof(double) + sizeof(Meta));
  const double full = per_frame * static_cast<double>(capacity_);
  char bytes[32];
  std::snprintf(bytes, sizeof bytes, "%.0f", full);
  throw std::runtime_error("out of memory for the capture's frames: capacity " + std::to_string(capacity_) +
                           " frames of width " + std::to_string(width) + " need " + bytes +
                           " bytes when full (" + std::to_string(bytes_held()) +
                           " bytes held); choose a smaller capacity");
}

FrameRing::Block FrameRing::allocate(std::size_t frames, std::size_t width) const {
  Block block;
  block.frames = frames;
  try {
    // Left uninitialised: pages are only touched as frames fill them.
    if (text_) {
      block.raw_text.reset(new double[frames * width]);
    } else {
      block.raw16.reset(new std::uint16_t[frames * width]);
    }
    if (outputs_ > 0) block.values.reset(new double[frames * outputs_]);
    block.meta.reset(new Meta[frames]);
  } catch (const std::bad_alloc&) {
    // Arrays already allocated belong to the local block and are freed as this throws.
    out_of_memory(width);
  }
  return block;
}

void FrameRing::make_room(std::size_t s, std::size_t width) {
  if (width > slot_width_) {
    // Grow in steps, so a width that creeps up does not re-lay the ring each time.
    const std::size_t grown = std::min(kMaxWidth, std::max(width, slot_width_ + slot_width_ / 2));
    // Every wider block is complete before any replaces its narrower one: a
    // failed allocation leaves the ring as it was.
    std::vector<std::pair<Block*, Block>> wider;
    wider.reserve(blocks_.size());
    for (auto& [b, old] : blocks_) {
      Block storage = allocate(old.frames, grown);
      for (std::size_t i = 0; i < old.frames; ++i) {
        if (text_) {
          std::memcpy(storage.raw_text.get() + i * grown, old.raw_text.get() + i * slot_width_,
                      slot_width_ * sizeof(double));
        } else {
          std::memcpy(storage.raw16.get() + i * grown, old.raw16.get() + i * slot_width_,
                      slot_width_ * sizeof(std::uint16_t));
        }
      }
      wider.emplace_back(&old, std::move(storage));
    }
    // Only the raw arrays depend on the width, so values and meta stay where they are. The Block
    // objects stay in the map too, which keeps write_block_ valid.
    for (auto& [old, storage] : wider) {
      old->raw16 = std::move(storage.raw16);
      old->raw_text = std::move(storage.raw_text);
    }
    // The spare still has the old row width, so it cannot be reused.
    spare_ = Block{};
    slot_width_ = grown;
  }
  const std::size_t b = block_of(s);
  if (write_block_ != nullptr && write_index_ == b) return;
  auto at = blocks_.find(b);
  if (at == blocks_.end()) {
    const std::size_t frames = frames_in(b);
    // The spare fits only a block with as many rows; the last block of the ring may be shorter
    // than the others.
    Block storage = spare_.meta && spare_.frames == frames ? std::move(spare_) : allocate(frames, slot_width_);
    // Moving a Block empties its pointers but not its frames count, which bytes_held would go on
    // adding.
    spare_ = Block{};
    try {
      at = blocks_.emplace(b, std::move(storage)).first;
    } catch (const std::bad_alloc&) {
      out_of_memory(slot_width_);
    }
  }
  write_block_ = &at->second;
  write_index_ = b;
}

void FrameRing::free_block(std::size_t b) {
  const auto at = blocks_.find(b);
  if (at == blocks_.end()) return;
  if (!spare_.meta) spare_ = std::move(at->second);
  blocks_.erase(at);
  // The next push may land in this block number again, and make_room's shortcut would then return
  // a pointer to erased storage.
  if (write_index_ == b) write_block_ = nullptr;
}

void FrameRing::release(std::uint64_t upto) {
  // Frames without a sample time stay held, whatever the caller asks for.
  upto = std::min(upto, stamped_);
  if (upto <= begin_) return;
  std::uint64_t seq = begin_;
  begin_ = upto;
  // Block by block through the released frames: a block whose last row was
  // released holds frames again only if the frames still held reach round
  // the ring into it.
  while (seq < upto) {
    const std::size_t s = slot(seq);
    const std::size_t b = block_of(s);
    // The number of the first frame past this block. With capacity 600, frame 700 is in slot 100
    // of block 0, so this is 700 + 256 - 100 = 856.
    const std::uint64_t after_block = seq + (b * kBlockFrames + frames_in(b) - s);
    if (after_block > upto) break;
    // The frames from after_block on must fit in the other blocks' slots. In the same example
    // those are 344 slots: with end_ at 1250, 394 frames follow, so frame 1200 is already back in
    // slot 0 and the block stays.
    if (end_ - after_block <= capacity_ - frames_in(b)) free_block(b);
    seq = after_block;
  }
}

template <typename T>
std::uint64_t FrameRing::push_values(std::span<const T> raw, std::span<const double> calibrated,
                                     double host_time, double mono_time) {
  if (raw.empty() || raw.size() > kMaxWidth) throw std::length_error("frame width out of range");
  const std::uint64_t seq = end_;
  const std::size_t s = end_slot_;
  // Comes before any counter changes, since it can throw; a failed push then adds no frame and
  // drops none.
  make_room(s, raw.size());
  // When the ring is full, slot s still holds frame begin_, which is about to be overwritten.
  if (end_ - begin_ == capacity_) ++begin_;
  ++end_;
  end_slot_ = next_slot(s);
  Block& block = *write_block_;
  const std::size_t row = row_of(s);
  if constexpr (sizeof(T) == sizeof(double)) {
    std::memcpy(block.raw_text.get() + row * slot_width_, raw.data(), raw.size() * sizeof(T));
  } else {
    std::memcpy(block.raw16.get() + row * slot_width_, raw.data(), raw.size() * sizeof(T));
  }
  if (block.values) {
    const std::size_t n = std::min(outputs_, calibrated.size());
    double* values = block.values.get() + row * outputs_;
    std::memcpy(values, calibrated.data(), n * sizeof(double));
    // Missing calibrated values become 0.0, as the storage is uninitialised and may hold an older
    // frame's; surplus ones are ignored.
    std::fill(values + n, values + outputs_, 0.0);
  }
  // The monotonic time stands in as the sample time until stamp replaces it.
  block.meta[row] = Meta{host_time, mono_time, mono_time, static_cast<std::uint16_t>(raw.size())};
  return seq;
}

std::uint64_t FrameRing::push(std::span<const std::uint16_t> raw,
                              std::span<const double> calibrated, double host_time,
                              double mono_time) {
  if (text_) {
    // A text ring has only double storage, and each 16-bit value converts to double exactly.
    std::vector<double> widened(raw.begin(), raw.end());
    return push_values<double>(widened, calibrated, host_time, mono_time);
  }
  return push_values<std::uint16_t>(raw, calibrated, host_time, mono_time);
}

std::uint64_t FrameRing::push(std::span<const double> raw, std::span<const double> calibrated,
                              double host_time, double mono_time) {
  if (!text_) throw std::logic_error("a ring of 16-bit frames takes no text values");
  return push_values<double>(raw, calibrated, host_time, mono_time);
}

void FrameRing::stamp(std::span<const double> sample_times) {
  if (sample_times.size() != end_ - stamped_) throw std::logic_error("one sample time per unstamped frame");
  std::size_t s = slot(stamped_);
  Block* storage = nullptr;
  for (std::size_t i = 0; i < sample_times.size(); ++i, s = next_slot(s)) {
    // Frames dropped before they were stamped have lost their slot to newer ones, so their times
    // are skipped.
    if (stamped_ + i < begin_) continue;
    // Row 0 means a new block, or slot 0 again after the end of the ring, so the lookup is done
    // once per block.
    if (storage == nullptr || row_of(s) == 0) storage = &block(block_of(s));
    storage->meta[row_of(s)].sample_time = sample_times[i];
  }
  stamped_ = end_;
}

std::uint64_t FrameRing::copy(std::uint64_t from, std::size_t max_frames, FrameBatch& out) const {
  from = std::max(from, begin_);
  if (from >= stamped_ || max_frames == 0) return from;
  const std::size_t first = slot(from);
  const Block* storage = &block(block_of(first));
  const std::size_t width = storage->meta[row_of(first)].width;
  // One batch has one width; on a mismatch it is left untouched, and returning from tells the
  // caller that nothing was taken.
  if (out.frames != 0 && out.width != width) return from;
  std::uint64_t last = from;
  for (std::size_t s = first; last < stamped_ && last - from < max_frames; s = next_slot(s)) {
    if (row_of(s) == 0) storage = &block(block_of(s));
    // Stops before the first frame of another width, which a later copy can take into a cleared
    // batch.
    if (storage->meta[row_of(s)].width != width) break;
    ++last;
  }
  const std::size_t n = static_cast<std::size_t>(last - from);

  out.text = text_;
  out.calibrated = calibrated_;
  out.width = width;
  out.outputs = outputs_;
  const std::size_t first_row = out.frames;
  out.frames += n;
  if (text_) {
    out.raw_text.resize(out.frames * width);
  } else {
    out.raw16.resize(out.frames * width);
  }
  if (calibrated_) out.values.resize(out.frames * outputs_);
  out.host_time.resize(out.frames);
  out.mono_time.resize(out.frames);
  out.sample_time.resize(out.frames);
  out.seq.resize(out.frames);
  // Run by run: the frames of one block that follow each other in it.
  for (std::size_t i = 0; i < n;) {
    const std::size_t s = slot(from + i);
    const Block& block = this->block(block_of(s));
    const std::size_t slot_row = row_of(s);
    // A run ends with its block. With capacity 600, 30 frames from number 590 start at row 78 of
    // the 88 in block 2, so 10 are copied there and the other 20 from slot 0.
    const std::size_t run = std::min(n - i, frames_in(block_of(s)) - slot_row);
    const std::size_t row = first_row + i;
    if (text_) {
      copy_rows(out.raw_text.data() + row * width, block.raw_text.get() + slot_row * slot_width_, run,
                width, slot_width_);
    } else {
      copy_rows(out.raw16.data() + row * width, block.raw16.get() + slot_row * slot_width_, run, width,
                slot_width_);
    }
    if (block.values) {
      // Calibrated rows are outputs_ wide in both places, so a run is one contiguous copy, unlike
      // raw rows, whose slots may be wider than the frame.
      std::memcpy(out.values.data() + row * outputs_, block.values.get() + slot_row * outputs_,
                  run * outputs_ * sizeof(double));
    }
    for (std::size_t k = 0; k < run; ++k) {
      out.host_time[row + k] = block.meta[slot_row + k].host_time;
      out.mono_time[row + k] = block.meta[slot_row + k].mono_time;
      out.sample_time[row + k] = block.meta[slot_row + k].sample_time;
      out.seq[row + k] = from + i + k;
    }
    i += run;
  }
  return last;
}

}  // namespace sorvanta_comm
