#include "capture/frame_ring.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sorvanta_comm {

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

FrameRing::FrameRing(std::size_t capacity, bool text, bool calibrated, std::size_t outputs)
    : capacity_(capacity), text_(text), calibrated_(calibrated), outputs_(calibrated ? outputs : 0) {
  if (capacity_ == 0) throw std::invalid_argument("capacity must be at least 1 frame");
}

std::size_t FrameRing::width_of(std::uint64_t seq) const { return meta_[slot(seq)].width; }

void FrameRing::make_room(std::size_t width) {
  if (width <= slot_width_) return;
  // Grow in steps, so a width that creeps up does not re-lay the ring each time.
  const std::size_t grown = std::min(kMaxWidth, std::max(width, slot_width_ + slot_width_ / 2));
  std::unique_ptr<std::uint16_t[]> raw16;
  std::unique_ptr<double[]> raw_text;
  // Left uninitialised: pages are only touched as frames fill them.
  if (text_) {
    raw_text.reset(new double[capacity_ * grown]);
  } else {
    raw16.reset(new std::uint16_t[capacity_ * grown]);
  }
  for (std::uint64_t seq = begin_; seq < end_; ++seq) {
    const std::size_t s = slot(seq);
    const std::size_t w = meta_[s].width;
    if (text_) {
      std::memcpy(raw_text.get() + s * grown, raw_text_.get() + s * slot_width_, w * sizeof(double));
    } else {
      std::memcpy(raw16.get() + s * grown, raw16_.get() + s * slot_width_, w * sizeof(std::uint16_t));
    }
  }
  raw16_ = std::move(raw16);
  raw_text_ = std::move(raw_text);
  slot_width_ = grown;
  if (meta_.empty()) {
    meta_.resize(capacity_);
    if (calibrated_ && outputs_ > 0) values_.reset(new double[capacity_ * outputs_]);
  }
}

template <typename T>
std::uint64_t FrameRing::push_values(std::span<const T> raw, std::span<const double> calibrated,
                                     double host_time, double mono_time) {
  if (raw.empty() || raw.size() > kMaxWidth) throw std::length_error("frame width out of range");
  make_room(raw.size());
  if (end_ - begin_ == capacity_) ++begin_;
  const std::uint64_t seq = end_++;
  const std::size_t s = slot(seq);
  if constexpr (sizeof(T) == sizeof(double)) {
    std::memcpy(raw_text_.get() + s * slot_width_, raw.data(), raw.size() * sizeof(T));
  } else {
    std::memcpy(raw16_.get() + s * slot_width_, raw.data(), raw.size() * sizeof(T));
  }
  if (values_) {
    const std::size_t n = std::min(outputs_, calibrated.size());
    double* row = values_.get() + s * outputs_;
    std::memcpy(row, calibrated.data(), n * sizeof(double));
    std::fill(row + n, row + outputs_, 0.0);
  }
  meta_[s] = Meta{host_time, mono_time, mono_time, static_cast<std::uint16_t>(raw.size())};
  return seq;
}

std::uint64_t FrameRing::push(std::span<const std::uint16_t> raw,
                              std::span<const double> calibrated, double host_time,
                              double mono_time) {
  if (text_) {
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
  for (std::size_t i = 0; i < sample_times.size(); ++i) {
    const std::uint64_t seq = stamped_ + i;
    if (seq >= begin_) meta_[slot(seq)].sample_time = sample_times[i];
  }
  stamped_ = end_;
}

std::uint64_t FrameRing::copy(std::uint64_t from, std::size_t max_frames, FrameBatch& out) const {
  from = std::max(from, begin_);
  if (from >= stamped_ || max_frames == 0) return from;
  const std::size_t width = meta_[slot(from)].width;
  if (out.frames != 0 && out.width != width) return from;
  std::uint64_t last = from;
  while (last < stamped_ && last - from < max_frames && meta_[slot(last)].width == width) ++last;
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
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t seq = from + i;
    const std::size_t s = slot(seq);
    const std::size_t row = first_row + i;
    if (text_) {
      std::memcpy(out.raw_text.data() + row * width, raw_text_.get() + s * slot_width_,
                  width * sizeof(double));
    } else {
      std::memcpy(out.raw16.data() + row * width, raw16_.get() + s * slot_width_,
                  width * sizeof(std::uint16_t));
    }
    if (values_) {
      std::memcpy(out.values.data() + row * outputs_, values_.get() + s * outputs_,
                  outputs_ * sizeof(double));
    }
    out.host_time[row] = meta_[s].host_time;
    out.mono_time[row] = meta_[s].mono_time;
    out.sample_time[row] = meta_[s].sample_time;
    out.seq[row] = seq;
  }
  return last;
}

}  // namespace sorvanta_comm
