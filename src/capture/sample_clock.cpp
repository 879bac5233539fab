#include "capture/sample_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvanta_comm {
namespace {

// The smallest step between two stamps.
constexpr double kStep = 1e-9;
// The slowest frame period the fit considers (seconds per frame).
constexpr double kMaxSlope = 60.0;
constexpr int kMaxIterations = 100;

double cross(const SampleClock::Point& a, const SampleClock::Point& b, const SampleClock::Point& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Appends `p` (x beyond every point held) to a convex hull: the lower hull
// (points the line stays below) or the upper one (points it stays above).
void extend_hull(std::vector<SampleClock::Point>& hull, const SampleClock::Point& p, bool lower) {
  while (hull.size() >= 2) {
    const double turn = cross(hull[hull.size() - 2], hull.back(), p);
    if (lower ? turn > 0 : turn < 0) break;
    hull.pop_back();
  }
  hull.push_back(p);
}

// For a slope b: the highest offset below every upper bound and the lowest
// above every lower bound, and the frame numbers where each is reached.
struct Offsets {
  double highest, lowest;
  double upper_x, lower_x;
};

Offsets offsets(const std::vector<SampleClock::Point>& above, const std::vector<SampleClock::Point>& below,
                double b) {
  Offsets o{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0, 0};
  for (const auto& p : above) {
    const double a = p.y - b * p.x;
    if (a < o.highest) o.highest = a, o.upper_x = p.x;
  }
  for (const auto& p : below) {
    const double a = p.y - b * p.x;
    if (a > o.lowest) o.lowest = a, o.lower_x = p.x;
  }
  return o;
}

}  // namespace

void SampleClock::emptied(double time) {
  lower_ = time;
  has_lower_ = true;
  drain_started_ = false;
}

void SampleClock::read(double read_time, std::span<double> times) {
  const std::size_t m = times.size();
  if (m == 0) return;
  const std::uint64_t first = frames_;
  frames_ += m;
  const bool first_of_drain = !drain_started_;
  drain_started_ = true;

  if (!in_segment_ || resync_) start_segment(first, read_time);
  const bool opens = window_.empty();
  if (!try_bounds(first, m, first_of_drain || opens, read_time)) {
    // No line passes between this read's bounds and the segment's: a
    // frame off its time, or a new segment when it is far off or the
    // second in a row.
    if (++misses_ >= 2 || overlap_ < -std::max(kBreak, 2 * slope_)) {
      start_segment(first, read_time);
      try_bounds(first, m, true, read_time);
    }
  }
  const double first_x = static_cast<double>(first - origin_frame_);

  // The line's values, else an even spread over the read's bounds.
  for (std::size_t i = 0; i < m; ++i) {
    const double x = first_x + static_cast<double>(i);
    times[i] = fitted_ ? origin_time_ + line(x) : std::numeric_limits<double>::quiet_NaN();
  }
  place(read_time, times);
}

void SampleClock::place(double read_time, std::span<double> times) {
  const std::size_t m = times.size();
  double low = has_lower_ ? lower_ : read_time - 1e-3 * static_cast<double>(m);
  if (stamped_) low = std::max(low, last_);
  const double room = read_time - low;
  const auto n = static_cast<double>(m);
  if (!(room > kStep * (n + 1))) {
    // No room for steps: spread what room there is (none only when the
    // reads' clock stood still, and then the stamps keep increasing).
    for (std::size_t i = 0; i < m; ++i) {
      double t = room > 0 ? low + room * static_cast<double>(i + 1) / n : low;
      const double after = i ? times[i - 1] : low;
      if (!(t > after)) t = std::nextafter(after, std::numeric_limits<double>::infinity());
      times[i] = t;
    }
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      double t = times[i];
      if (std::isnan(t)) t = low + room * static_cast<double>(i + 1) / n;
      const double least = std::max(low + kStep * static_cast<double>(i + 1),
                                    i ? times[i - 1] + kStep : low + kStep);
      const double most = read_time - kStep * static_cast<double>(m - 1 - i);
      times[i] = std::min(std::max(t, least), most);
    }
  }
  last_ = times[m - 1];
  stamped_ = true;
}

bool SampleClock::try_bounds(std::uint64_t first, std::size_t frames, bool with_lower, double read_time) {
  const double first_x = static_cast<double>(first - origin_frame_);
  const double last_x = first_x + static_cast<double>(frames - 1);
  const bool was_fitted = fitted_;
  const double tolerance = std::max(kTolerance, slope_ / 4);
  saved_below_ = below_;
  saved_above_ = above_;
  const double saved[] = {slope_, offset_, margin_};
  std::size_t added = 0;
  if (has_lower_ && with_lower) {
    extend({{first_x, lower_ - origin_time_}, false});
    ++added;
  }
  extend({{last_x, read_time - origin_time_}, true});
  ++added;
  fit();
  overlap_ = margin_;
  if (fitted_ && was_fitted && margin_ < -tolerance) {
    for (; added > 0; --added) window_.pop_back();
    below_.swap(saved_below_);
    above_.swap(saved_above_);
    slope_ = saved[0];
    offset_ = saved[1];
    margin_ = saved[2];
    fitted_ = was_fitted;
    return false;
  }
  misses_ = 0;
  prune(read_time - origin_time_);
  return true;
}

void SampleClock::start_segment(std::uint64_t frame, double time) {
  if (fitted_) prior_slope_ = slope_;
  in_segment_ = true;
  resync_ = false;
  ++segments_;
  origin_frame_ = frame;
  origin_time_ = time;
  window_.clear();
  below_.clear();
  above_.clear();
  misses_ = 0;
  fitted_ = false;
}

void SampleClock::extend(const Bound& bound) {
  if (window_.empty()) hull_start_ = bound.at.y;
  window_.push_back(bound);
  extend_hull(bound.upper ? above_ : below_, bound.at, bound.upper);
}

void SampleClock::prune(double now) {
  while (window_.front().at.y < now - kWindow) window_.pop_front();
  // The hulls are rebuilt from the window now and then, not at every bound
  // that leaves it.
  if (hull_start_ >= now - kWindow * 1.25) return;
  below_.clear();
  above_.clear();
  for (const Bound& b : window_) extend_hull(b.upper ? above_ : below_, b.at, b.upper);
  hull_start_ = window_.front().at.y;
  fit();
}

void SampleClock::fit() {
  fitted_ = false;
  if (above_.empty()) return;
  // A young segment keeps the previous one's period while its bounds allow:
  // a few drains bound the offset well but the slope poorly.
  if (prior_slope_ > 0 && above_.back().y < kSettle) {
    const Offsets o = offsets(above_, below_, prior_slope_);
    if (o.highest - o.lowest >= -std::max(kTolerance, prior_slope_ / 4)) {
      settle(prior_slope_, o.highest, o.lowest);
      return;
    }
  }
  // The slope is bounded once a lower bound lies past an upper one and an
  // upper bound past a lower one: two drains.
  if (below_.empty()) return;
  if (!(above_.front().x < below_.back().x && below_.front().x < above_.back().x)) return;
  // The margin (highest - lowest offset) is concave in the slope: bisect on
  // the sign of its slope, which is lower_x - upper_x.
  double lo = 0.0;
  double hi = kMaxSlope;
  double b = (lo + hi) / 2;
  for (int i = 0; i < kMaxIterations && hi - lo > 1e-10 * hi; ++i) {
    b = (lo + hi) / 2;
    const Offsets o = offsets(above_, below_, b);
    if (o.upper_x > o.lower_x) {
      hi = b;
    } else if (o.upper_x < o.lower_x) {
      lo = b;
    } else {
      break;
    }
  }
  const Offsets o = offsets(above_, below_, b);
  if (b > 0) settle(b, o.highest, o.lowest);
}

void SampleClock::settle(double slope, double highest, double lowest) {
  slope_ = slope;
  margin_ = highest - lowest;
  // The middle of the band when it is narrow; else close under the upper
  // bounds, which a read that waited for its first byte makes tight while
  // the lower bounds stay up to a frame period off.
  offset_ = highest - std::min(margin_ / 2, kSlack);
  fitted_ = true;
}

}  // namespace sorvanta_comm
