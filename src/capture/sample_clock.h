// Per-frame sample times of a stream read in drains. A frame's read only says
// when it had arrived at the latest (the time the read returned it) and, from
// the end of the drain before, after when (the port was found empty then).
// A sensor sends at a steady rate, so the arrival time is a straight line of
// the frame number: the clock fits the line that lies between the envelopes
// of those bounds (the one with the widest margin to both) over the last few
// seconds of the current segment, and stamps each frame with the line's value,
// kept within the frame's own bounds and strictly after the frame before.
//
// A segment is a run of frames at one steady rate. A drain whose bounds no
// line of the segment can meet within a tolerance is left out of the fit; one
// missed by far (a pause, a burst) or a second one in a row (a lost frame, a
// new rate) starts a new segment, as does resync(). A young segment keeps the
// previous one's frame period unless its bounds call for another; before it can
// fit a line (two drains), frames are spread over their bounds, so the stamps
// fall back towards the reads' times.
//
// Causal: a frame's stamp uses only the drains up to its own. Not
// synchronised: one thread (the capture's reader) calls it.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace sorvanta_comm {

class SampleClock {
 public:
  // Seconds of reads the line is fitted to: long enough for many drains at
  // any latency, short against the drift of a sensor's crystal and of the
  // host's clock.
  static constexpr double kWindow = 4.0;
  // A drain is left out of the fit when no line meets its bounds and the
  // segment's within this (or a quarter of a frame period, whichever is more).
  static constexpr double kTolerance = 0.25e-3;
  // A drain missed by more than this (or two frame periods) starts a new
  // segment at once.
  static constexpr double kBreak = 2e-3;
  // A segment younger than this (seconds) keeps the previous segment's
  // frame period while its bounds allow it, or while a line of its own
  // meets them no better.
  static constexpr double kSettle = 1.0;
  // The line runs at most this far below the upper bounds' envelope.
  static constexpr double kSlack = 50e-6;

  // The port was found empty at `time` (CLOCK_MONOTONIC seconds): every
  // frame read after this arrived later.
  void emptied(double time);
  // Frames were lost or skipped, or the stream restarted: the next frames
  // start a new segment.
  void resync() { resync_ = true; }
  // A read of a drain and the frames it completed.
  struct Read {
    double time;  // when it returned (CLOCK_MONOTONIC seconds)
    std::size_t frames;
  };
  // Sample times of the frames of one drain (the frames of `reads`, in
  // order), written to `times`: each after the previous emptied() time and
  // after the previous frame's, and at most its read's time.
  void drain(std::span<const Read> reads, std::span<double> times);

  // The current segment's fitted frame period (seconds), 0 before a fit.
  double period() const { return fitted_ ? slope_ : 0.0; }
  // Segments started so far.
  std::uint64_t segments() const { return segments_; }

  // A bound as the fit sees it.
  struct Point {
    double x;  // frame number from the segment's first frame
    double y;  // time from the segment's start
  };

 private:
  struct Bound {
    Point at;
    bool upper;  // an arrival at or before (else after) this time
  };

  void start_segment(std::uint64_t frame, double time);
  // Adds a drain's bounds to the segment and refits, unless no line then
  // passes between the bounds within the tolerance (the segment is then as
  // before). `overlap_` tells by how far it missed.
  bool try_bounds(std::uint64_t first, std::span<const Read> reads, bool with_lower);
  void extend(const Bound& bound);
  // Drops the bounds older than the window (now: segment time).
  void prune(double now);
  void fit();
  void settle(double slope, double highest, double lowest);
  double line(double x) const { return offset_ + slope_ * x; }
  // Keeps the estimates in `times` (NaN: none) within their bounds and
  // strictly increasing.
  void place(std::span<const Read> reads, std::span<double> times);

  // The drain under way.
  double lower_ = 0.0;
  bool has_lower_ = false;
  bool drain_started_ = false;  // a drain since the last emptied()
  std::uint64_t frames_ = 0;    // frames stamped so far
  double last_ = 0.0;           // the latest stamp
  bool stamped_ = false;

  // The current segment.
  bool in_segment_ = false;
  bool resync_ = false;
  std::uint64_t segments_ = 0;
  std::uint64_t origin_frame_ = 0;
  double origin_time_ = 0.0;
  std::deque<Bound> window_;  // every bound of the last kWindow seconds
  std::vector<Point> below_;  // upper hull of the lower bounds
  std::vector<Point> above_;  // lower hull of the upper bounds
  double hull_start_ = 0.0;   // time of the oldest bound in the hulls
  int misses_ = 0;            // drains in a row left out of the fit
  bool fitted_ = false;
  double slope_ = 0.0;
  double offset_ = 0.0;
  double margin_ = 0.0;   // the band the line has to either side, twice (negative: missed)
  double overlap_ = 0.0;  // margin_ of the latest drain tried
  std::vector<Point> saved_below_, saved_above_;
  std::vector<double> latest_;  // place()'s room
  double prior_slope_ = 0.0;  // the previous segment's period, 0 if none
};

}  // namespace sorvanta_comm
