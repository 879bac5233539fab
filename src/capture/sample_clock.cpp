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
// The bracket around the previous slope that the fit tries first.
constexpr double kNear = 1e-3;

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

void SampleClock::drain(std::span<const Read> reads, std::span<double> times) {
  const std::size_t m = times.size();
  if (m == 0 || reads.empty()) return;
  const std::uint64_t first = frames_;
  frames_ += m;
  const bool first_of_drain = !drain_started_;
  drain_started_ = true;

  if (!in_segment_ || resync_) start_segment(first, reads.front().time);
  const bool opens = window_.empty();
  if (!try_bounds(first, reads, first_of_drain || opens)) {
    // No line passes between this drain's bounds and the segment's: a
    // frame off its time, or a new segment when it is far off or the
    // second in a row.
    if (++misses_ >= 2 || overlap_ < -std::max(kBreak, 2 * slope_)) {
      start_segment(first, reads.front().time);
      try_bounds(first, reads, true);
    }
  }
  const double first_x = static_cast<double>(first - origin_frame_);

  // The line's values, else an even spread over the bounds.
  for (std::size_t i = 0; i < m; ++i) {
    const double x = first_x + static_cast<double>(i);
    times[i] = fitted_ ? origin_time_ + line(x) : std::numeric_limits<double>::quiet_NaN();
  }
  place(reads, times);
}

void SampleClock::place(std::span<const Read> reads, std::span<double> times) {
  const std::size_t m = times.size();
  const double end = reads.back().time;
  double low = has_lower_ ? lower_ : reads.front().time - 1e-3 * static_cast<double>(m);
  if (stamped_) low = std::max(low, last_);
  // Each frame's latest time: its read's, and a step before the next frame's.
  latest_.resize(m);
  {
    std::size_t i = 0;
    for (const Read& r : reads) {
      for (std::size_t k = 0; k < r.frames && i < m; ++k) latest_[i++] = r.time;
    }
    for (; i < m; ++i) latest_[i] = end;
  }
  for (std::size_t i = m - 1; i-- > 0;) latest_[i] = std::min(latest_[i], latest_[i + 1] - kStep);
  if (!(latest_[0] > low + kStep)) {
    // No room for steps (the reads' clock stood still): the stamps keep
    // increasing, past the reads' time if they must.
    const double room = std::max(0.0, end - low);
    for (std::size_t i = 0; i < m; ++i) {
      double t = low + room * static_cast<double>(i + 1) / static_cast<double>(m);
      const double after = i ? times[i - 1] : low;
      if (!(t > after)) t = std::nextafter(after, std::numeric_limits<double>::infinity());
      times[i] = t;
    }
  } else {
    const double room = end - low;
    for (std::size_t i = 0; i < m; ++i) {
      double t = times[i];
      if (std::isnan(t)) t = low + room * static_cast<double>(i + 1) / static_cast<double>(m);
      const double least = (i ? times[i - 1] : low) + kStep;
      times[i] = std::min(std::max(t, least), latest_[i]);
    }
  }
  last_ = times[m - 1];
  stamped_ = true;
}

bool SampleClock::try_bounds(std::uint64_t first, std::span<const Read> reads, bool with_lower) {
  const double first_x = static_cast<double>(first - origin_frame_);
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
  double last_x = first_x - 1;
  for (const Read& r : reads) {
    if (r.frames == 0) continue;
    last_x += static_cast<double>(r.frames);
    extend({{last_x, r.time - origin_time_}, true});
    ++added;
  }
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
  prune(reads.back().time - origin_time_);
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
  // A young segment keeps the previous one's period while its bounds allow,
  // or while a line of its own meets them no better: a few drains bound the
  // offset well but the slope poorly.
  const bool young = prior_slope_ > 0 && above_.back().y < kSettle;
  const Offsets prior = young ? offsets(above_, below_, prior_slope_) : Offsets{};
  // The slope is bounded once a lower bound lies past an upper one and an
  // upper bound past a lower one: two drains.
  const bool bounded = !below_.empty() && above_.front().x < below_.back().x &&
                       below_.front().x < above_.back().x;
  double b = 0.0;
  Offsets own{};
  if (bounded) {
    // The margin (highest - lowest offset) is concave in the slope: bisect
    // on the sign of its slope, which is lower_x - upper_x, from close
    // around the previous slope when the optimum lies there.
    const auto rising = [&](double slope) {
      const Offsets o = offsets(above_, below_, slope);
      return o.upper_x < o.lower_x;
    };
    double lo = 0.0;
    double hi = kMaxSlope;
    if (slope_ > 0 && rising(slope_ * (1 - kNear)) && !rising(slope_ * (1 + kNear))) {
      lo = slope_ * (1 - kNear);
      hi = slope_ * (1 + kNear);
    }
    b = (lo + hi) / 2;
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
    own = offsets(above_, below_, b);
  }
  const double tolerance = std::max(kTolerance, prior_slope_ / 4);
  const double prior_margin = prior.highest - prior.lowest;
  const bool prior_fits = prior_margin >= -tolerance ||
                          !(own.highest - own.lowest - prior_margin > tolerance);
  if (young && (!bounded || !(b > 0) || prior_fits)) {
    settle(prior_slope_, prior.highest, prior.lowest);
  } else if (bounded && b > 0) {
    settle(b, own.highest, own.lowest);
  }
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
