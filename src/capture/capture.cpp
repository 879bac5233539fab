/*
 * Runs a thread that drains a serial port, decodes the bytes into frames, calibrates them where a
 * parameter file was given, and stores them in a ring from which independent readers copy. A frame
 * goes from drain through decode and on_sample into the ring, is given its time by stamp, and is
 * then announced by publish through a condition variable and the readers' event descriptors. The
 * ring, reader slots, events and totals are shared under the core's mutex; the port, the models
 * and the stop flag each have a mutex of their own. Register replies found in the same stream go
 * to an exchange where the calling thread waits. Closing ends register calls first, then joins the
 * thread, and only then marks the core closed.
 */
#include "capture/capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "calibration/sensor_setup.h"
#include "capture/device_locator.h"
#include "capture/drain_pacer.h"
#include "capture/sample_clock.h"
#include "protocols/part_deadline.h"
#include "protocols/protocol_facts.h"
#include "protocols/register_exchange.h"
#include "protocols/register_request.h"
#include "protocols/stream_decoder.h"
#include "serial/serial.h"
#include "timing/deadline.h"

namespace sorvanta_comm {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait of the reader thread for the first byte of a
// drain. close() wakes a terminal's wait at once; a USB transfer cannot be
// woken, so close() may wait for it.
constexpr std::uint32_t kFirstByteWaitMs = 1000;
constexpr std::uint32_t kUsbFirstByteWaitMs = 50;
// The most one drain reads before it publishes what it decoded.
constexpr std::size_t kMostPerDrain = 1024 * 1024;
constexpr std::size_t kZeroSamples = protocol::kZeroSamples;
// How often an unplugged device is looked for.
constexpr auto kReconnectPoll = std::chrono::milliseconds(100);
constexpr auto kZeroFirstWait = std::chrono::milliseconds(protocol::kZeroFirstWaitMs);
constexpr auto kZeroNextWait = std::chrono::milliseconds(protocol::kZeroNextWaitMs);


// Joins both timespec parts into one double: 5 s and 250000000 ns give 5.25.
double clock_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What the terminal at `path` buffers (drain_pacer.h): pseudo-terminal
// slaves have the major numbers 136 to 143.
std::size_t port_buffer_of(const std::string& path) {
  // stat follows symbolic links, so a link to a pseudo-terminal is judged by the node it leads to.
  // A path that cannot be examined gets the ordinary terminal size.
  struct stat node {};
  if (::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) >= 136 &&
      major(node.st_rdev) <= 143) {
    return DrainPacer::kPtyBuffer;
  }
  return DrainPacer::kTerminalBuffer;
}

// No timeout means waiting without limit, whereas a timeout of zero is a deadline that is due at
// once.
Deadline deadline_after(std::optional<std::chrono::nanoseconds> timeout) {
  return timeout ? Deadline::after(*timeout) : Deadline::never();
}

}  // namespace

// One reader's place in the capture. The reader owns it and the core keeps a plain pointer to it,
// so once registered its fields are touched only under the core's mutex.
struct ReaderSlot {
  // Number of the next frame to take; every frame below it counts as taken or dropped.
  std::uint64_t position = 0;
  std::uint64_t dropped = 0;
  // Length of the event list at the latest read. A longer list makes the slot ready even when no
  // frame waits.
  std::size_t events_seen = 0;
  int event_fd = -1;
  bool watched = false;  // fileno() handed out event_fd: it follows ready() from then on
  // Mirrors whether event_fd is readable now, so that a system call is made only when this
  // changes.
  bool signalled = false;
  // Set by close(), by a read that finds the capture closed, and by the read that reports a
  // failure. Later reads throw CaptureClosed.
  bool closed = false;
};

// What the capture's thread and its readers share, under `mutex`.
class CaptureCore {
 public:
  CaptureCore(std::size_t capacity, bool text, bool calibrated, std::size_t outputs)
      : ring(capacity, text, calibrated, outputs) {}

  bool ended() const { return closed || failure.has_value(); }
  bool pending(const ReaderSlot& slot) const { return slot.position < ring.end(); }
  // The one test behind waiting reads, ready() and the descriptor. A closed or ended capture
  // counts as ready, since a read then returns or throws at once instead of waiting.
  bool ready(const ReaderSlot& slot) const {
    return slot.closed || ended() || pending(slot) || slot.events_seen < events.size();
  }

  // The slot's descriptor is readable exactly while a read would not wait
  // (once watched: until then nobody polls it).
  void update_signal(ReaderSlot& slot) {
    if (!slot.watched) return;
    const bool want = ready(slot);
    // Calls that change nothing end here, so a burst of frames costs one write to the descriptor.
    if (want == slot.signalled) return;
    if (want) {
      eventfd_write(slot.event_fd, 1);
    } else {
      // Reading an eventfd takes its whole count and resets it to zero, which makes the descriptor
      // unreadable again.
      eventfd_t value = 0;
      eventfd_read(slot.event_fd, &value);
    }
    slot.signalled = want;
  }
  void update_signals() {
    for (ReaderSlot* slot : readers) update_signal(*slot);
  }
  // The ring lets go of the frames that every reader has taken.
  void release_taken() {
    // With no reader there is no lowest position to release up to, so the ring is left as it is.
    if (readers.empty()) return;
    std::uint64_t taken = readers.front()->position;
    // The slowest reader decides: with positions 40, 25 and 90, only frames below 25 are let go.
    for (const ReaderSlot* slot : readers) taken = std::min(taken, slot->position);
    ring.release(taken);
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  FrameRing ring;
  // Not owned. A reader takes its slot out under the mutex before the slot is destroyed.
  std::vector<ReaderSlot*> readers;
  bool closed = false;
  // Set once by the capture thread and not cleared. It stays apart from `closed` so that readers
  // can still take the frames captured before the failure.
  std::optional<std::string> failure;
  // Only ever appended to, which is what lets a slot remember what it has seen as a plain count.
  std::vector<CaptureEvent> events;
  CaptureStats totals;
  std::size_t channels = 0;
  // Taring: raw samples of the next frames, while zero_wanted > 0.
  std::size_t zero_wanted = 0;
  std::vector<std::vector<double>> zero_samples;
};

// ---------------------------------------------------------------------------
// Readers

CaptureReader::CaptureReader(std::shared_ptr<CaptureCore> core, std::uint64_t position)
    : core_(std::move(core)), slot_(std::make_unique<ReaderSlot>()) {
  slot_->position = position;
  // Made before the slot is registered, so a failure here leaves no pointer to it in the core.
  slot_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (slot_->event_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::lock_guard lock(core_->mutex);
  core_->readers.push_back(slot_.get());
  core_->update_signal(*slot_);
}

// The slot leaves the list before its descriptor is closed, so the capture thread cannot signal a
// closed descriptor. If this was the slowest reader, its going may free frames in the ring.
CaptureReader::~CaptureReader() {
  {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->readers, slot_.get());
    core_->release_taken();
  }
  ::close(slot_->event_fd);
}

// Waits until the slot is ready, then copies frames if there are any. Frames come before a
// failure, so the failure is thrown only once nothing is pending. A timeout, or a wake-up for an
// event alone, returns with `out` empty.
void CaptureReader::read(std::optional<std::chrono::nanoseconds> timeout, std::size_t max_frames,
                         FrameBatch& out, const InterruptCheck& interrupt) {
  out.clear();
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(core_->mutex);
  CaptureCore& core = *core_;
  ReaderSlot& slot = *slot_;
  // Frames still unread when the capture was closed are not delivered by a read that starts
  // afterwards.
  if (core.closed) slot.closed = true;
  if (slot.closed) {
    core.update_signal(slot);
    throw CaptureClosed();
  }
  // The result is not needed: after a timeout no frame is pending and the call ends with an empty
  // batch. The mutex is released during the wait, so everything below is looked up afresh.
  deadline.wait(core.changed, lock, [&] { return core.ready(slot); }, interrupt);
  slot.events_seen = core.events.size();
  if (core.pending(slot)) {
    // The ring has moved past this reader. At position 100 with the ring now beginning at 130, 30
    // frames are counted as dropped and reading goes on at 130.
    if (slot.position < core.ring.begin()) {
      slot.dropped += core.ring.begin() - slot.position;
      slot.position = core.ring.begin();
    }
    // A request for 0 frames is raised to 1, so a read with frames pending always moves forward.
    slot.position = core.ring.copy(slot.position, std::max<std::size_t>(max_frames, 1), out);
    core.release_taken();
  } else if (core.failure && !core.closed && !slot.closed) {
    // Everything captured before the failure has been read: report it once.
    slot.closed = true;
    core.update_signal(slot);
    throw std::runtime_error(*core.failure);
  }
  // Taking the last frame ends readiness, so the descriptor must be cleared here or a poller would
  // wake for nothing.
  core.update_signal(slot);
}

CaptureStats CaptureReader::stats() const {
  std::lock_guard lock(core_->mutex);
  CaptureStats stats = core_->totals;
  stats.dropped = slot_->dropped;
  // Adds frames already lost but not yet booked by a read. With 5 booked, position 100 and the
  // ring beginning at 130 this gives 35, and the next read books the 30 without changing the sum.
  if (slot_->position < core_->ring.begin()) stats.dropped += core_->ring.begin() - slot_->position;
  return stats;
}

int CaptureReader::fileno() const {
  std::lock_guard lock(core_->mutex);
  if (slot_->closed || core_->closed) throw CaptureClosed();
  // Signalling starts with this call, so the update that follows makes the descriptor readable at
  // once if frames already wait. The descriptor stays the reader's, which closes it in its
  // destructor.
  slot_->watched = true;
  core_->update_signal(*slot_);
  return slot_->event_fd;
}

bool CaptureReader::ready() const {
  std::lock_guard lock(core_->mutex);
  return core_->ready(*slot_);
}

bool CaptureReader::closed() const {
  std::lock_guard lock(core_->mutex);
  return slot_->closed || core_->closed;
}

// Wakes a read waiting in another thread: the closed slot counts as ready, so that read ends and
// the next one throws CaptureClosed.
void CaptureReader::close() {
  {
    std::lock_guard lock(core_->mutex);
    slot_->closed = true;
    core_->update_signal(*slot_);
  }
  core_->changed.notify_all();
}

// ---------------------------------------------------------------------------
// The reader thread and the port

class Capture::Engine {
 public:
  // Members are initialised in the order of their declaration. decoder_ reads the protocol version
  // before setup_ moves `setup` away, and pacer_ reads `path` before path_ moves it, so those
  // declarations must keep their order.
  Engine(std::shared_ptr<CaptureCore> core, std::shared_ptr<serial::Serial> port, SensorSetup setup,
         CaptureOptions options, bool usb, std::string path)
      : core_(std::move(core)),
        port_(std::move(port)),
        decoder_(make_stream_decoder(setup.protocol_version)),
        setup_(std::move(setup)),
        pacer_(options.latency, usb ? DrainPacer::kPtyBuffer : port_buffer_of(path)),
        latency_(options.latency),
        path_(std::move(path)),
        reconnect_(options.reconnect && !usb),
        reconnect_timeout_(options.reconnect_timeout),
        locator_(options.sysfs_root, options.dev_root) {
    // Taken while the device is still present, since its identity is what finds it again under
    // another name after an unplug.
    if (reconnect_) identity_ = locator_.identify(path_);
    first_wait_ms_ = usb ? kUsbFirstByteWaitMs : kFirstByteWaitMs;
    gate_read_replies();
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // What waited before the capture began is stale; what comes after the
    // constructor returns is captured.
    port_->flushInput();
    const double mono0 = clock_seconds(CLOCK_MONOTONIC);
    // Fixed once for the whole capture, so later changes of the system clock do not make frame
    // times jump. Unix time 1000.5 at monotonic 200.25 gives an offset of 800.25.
    offset_ = options.clock_offset ? *options.clock_offset : clock_seconds(CLOCK_REALTIME) - mono0;
    clock_.emptied(mono0);
    // Started last, when every member the thread uses has been set up.
    thread_ = std::thread(&Engine::run, this);
  }
  ~Engine() {
    // The thread polls wake_fd_, so it must be joined before the descriptor is closed.
    stop();
    ::close(wake_fd_);
  }

  void stop() {
    {
      std::lock_guard lock(stop_mutex_);
      // Set under the mutex so that the wait in reopen() cannot check the flag, miss this change
      // and then sleep through the notification.
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // Never read back, so the descriptor stays readable and each later wait on it ends at once as
    // well.
    eventfd_write(wake_fd_, 1);
    // port_mutex_ must not be held here: the thread takes it in reopen() and fail(), and the join
    // would then never end. A second call finds nothing to join.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(port_mutex_);
    port_.reset();
  }

  // Hands out a share of the port, so a register call keeps it alive even if the thread releases
  // its own meanwhile. Null while the device is away, after a failure and after stop().
  std::shared_ptr<serial::Serial> port() {
    std::lock_guard lock(port_mutex_);
    return port_;
  }
  RegisterExchange& exchange() { return exchange_; }
  std::chrono::nanoseconds latency() const { return latency_; }
  double clock_offset() const { return offset_; }

  void zero_models_with(const std::vector<std::vector<double>>& samples,
                        const std::vector<std::int32_t>& taxel_ids) {
    // The thread calibrates with the same models, so a tare must not rewrite an offset in the
    // middle of a frame.
    std::lock_guard lock(calibration_mutex_);
    zero_models(setup_.parameters, setup_.models, samples, taxel_ids);
  }

 private:
  // An error during draining leads to a new attempt when reconnecting is on. Otherwise, or when
  // reopen() itself throws, the error reaches the outer handlers and becomes the capture's
  // failure.
  void run() {
    try {
      for (;;) {
        try {
          drain_until_stopped();
          return;
        } catch (const std::exception& e) {
          stamp();  // the frames read before the failure become readable
          if (!reconnect_ || stop_requested()) throw;
          if (!reopen(e.what())) return;
        }
      }
    } catch (const std::exception& e) {
      stamp();
      fail(e.what());
    } catch (...) {
      stamp();
      fail("Unknown exception in capture thread");
    }
  }

  void drain_until_stopped() {
    auto previous = Clock::now();
    // Fetched once per entry. After a reconnect this function is entered again and so picks up the
    // new port.
    std::shared_ptr<serial::Serial> port = this->port();
    // A read that finds the port empty bounds the sample times of the frames
    // after it (the time is taken before the read): the drain marks each
    // such read with an empty piece.
    double empty_at = 0.0;
    while (!stop_requested()) {
      // A part under way is looked at again by its deadline.
      const auto due = part_clock_.deadline();
      // With a part due in 12.3 ms and a first wait of 1000 ms, the drain waits 13 ms, so the part
      // is looked at soon after its deadline.
      const std::uint32_t wait = due ? std::min(first_wait_ms_, ms_until(*due)) : first_wait_ms_;
      // Left at the epoch until the first byte arrives. That tells an empty read before the data
      // from one after it.
      Clock::time_point start{};
      bool emptied = false;
      empty_at = clock_seconds(CLOCK_MONOTONIC);
      const std::size_t total = port->drain(
          kMostPerDrain, wait,
          [&](std::span<const std::uint8_t> piece) {
            if (piece.empty()) {
              if (start == Clock::time_point{}) {
                clock_.emptied(empty_at);  // before the wait for input
              } else {
                // Only noted for now: this drain's frames are not stamped yet, and the empty read
                // bounds only those that follow it.
                emptied = true;
              }
              return;
            }
            if (start == Clock::time_point{}) start = Clock::now();
            decode(piece);
            part_clock_.fed(*decoder_, Clock::now());
            empty_at = clock_seconds(CLOCK_MONOTONIC);
          },
          wake_fd_);
      // Nothing arrived in the wait, so an unfinished part may have passed its deadline and is cut
      // off. A status code obtained that way answers both a waiting read and a waiting write.
      if (total == 0) {
        const StreamDecoder::Event cut = part_clock_.expire(*decoder_, Clock::now());
        if (cut == StreamDecoder::Event::kStatus) exchange_.complete_both(decoder_->status_code());
        if (cut != StreamDecoder::Event::kNone) {
          clock_.resync();  // the stream was re-entered
          publish(0);
        }
        continue;
      }
      // Order matters: stamping makes the frames readable, the empty read then bounds the next
      // ones, and publish wakes readers that must already find the frames.
      stamp();
      if (emptied) clock_.emptied(empty_at);
      publish(total);
      auto pause = pacer_.after_drain(total, start - previous);
      if (const auto part_due = part_clock_.deadline()) {
        // Never sleeps past the deadline of an unfinished part; one already overdue gives no pause
        // at all.
        pause = std::min<std::chrono::nanoseconds>(pause, std::max(*part_due - Clock::now(), Clock::duration::zero()));
      }
      previous = start;
      sleep_unless_stopped(pause);
    }
  }

  // Sleeps for `pause`, or less once stop() was called: one poll of the
  // stop descriptor.
  void sleep_unless_stopped(std::chrono::nanoseconds pause) const {
    if (pause <= std::chrono::nanoseconds::zero()) return;
    // ppoll wants seconds and nanoseconds apart: a pause of 1.5 s becomes 1 and 500000000.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(pause);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((pause - seconds).count())};
    pollfd stop{wake_fd_, POLLIN, 0};
    ::ppoll(&stop, 1, &wait, nullptr);  // woken, interrupted or timed out: the caller looks
  }

  static std::uint32_t ms_until(Clock::time_point when) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of 0, which would spin until the
    // deadline. A moment already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0));
  }

  // Version 4: FB FF starts a read reply only while a register read waits.
  void gate_read_replies() {
    decoder_->set_read_reply_gate([this] { return exchange_.read_outstanding(); });
  }

  // After the port failed with `reason`: releases it, waits for the device
  // to come back (until stopped or the reconnect timeout) and opens it
  // again. True when capturing goes on; false when stopped; throws the
  // failure when the device did not come back in time.
  bool reopen(const std::string& reason) {
    {
      std::lock_guard lock(port_mutex_);
      port_.reset();
    }
    const auto away_since = Clock::now();
    // Announced before the wait, so readers learn of the gap while it lasts.
    add_event(CaptureEvent::Kind::kUnplugged, path_,
              "sensor on " + path_ + " disconnected (" + reason + "): waiting for it to come back", reason);
    const Deadline deadline = reconnect_timeout_ ? Deadline::after(*reconnect_timeout_) : Deadline::never();
    for (;;) {
      if (auto found = locator_.locate(path_, identity_)) {
        try {
          auto port = std::make_shared<serial::Serial>(*found, protocol::kBaudrate, protocol::stream_port_timeout());
          // What a decoder held of the last frame before the unplug is dropped.
          {
            std::lock_guard lock(core_->mutex);
            // The new decoder counts from zero. Keeping the old count here stops the published
            // total from falling: 7 before the unplug stay 7 after it.
            extra_malformed_ += decoder_->malformed();
          }
          decoder_ = make_stream_decoder(setup_.protocol_version);
          // The gate belongs to the decoder object, so each new decoder needs it set again.
          gate_read_replies();
          part_clock_ = PartClock{};
          // The frames after the gap start a segment of their own.
          clock_.resync();
          clock_.emptied(clock_seconds(CLOCK_MONOTONIC));
          {
            std::lock_guard lock(port_mutex_);
            port_ = std::move(port);
          }
          const double away = std::chrono::duration<double>(Clock::now() - away_since).count();
          char seconds[32];
          std::snprintf(seconds, sizeof seconds, "%.1f", away);
          // The new port is already in place, so a reader that reacts to this event can make a
          // register call.
          add_event(CaptureEvent::Kind::kReconnected, *found,
                    "sensor on " + path_ + " reconnected" + (*found != path_ ? " as " + *found : "") +
                        " after " + seconds + " s");
          return true;
        } catch (const std::exception&) {
          // Not ready yet (permissions still being set, a node going away): try again.
        }
      }
      // Checked after an attempt, so even a timeout of zero looks for the device once. It passes
      // only if a timeout was given, which makes the dereference below valid.
      if (deadline.passed()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(*reconnect_timeout_).count());
        throw std::runtime_error(reason + "; the sensor did not come back within " + seconds + " s");
      }
      std::unique_lock lock(stop_mutex_);
      // Usually 100 ms, but with 30 ms left of the timeout only 30. stop() cuts the wait short.
      const auto wait = std::min<Clock::duration>(kReconnectPoll, deadline.remaining());
      if (stop_cv_.wait_for(lock, wait, [this] { return stopping_; })) return false;
    }
  }

  void add_event(CaptureEvent::Kind kind, const std::string& port, std::string text,
                 std::string reason = {}) {
    const double mono = clock_seconds(CLOCK_MONOTONIC);
    {
      std::lock_guard lock(core_->mutex);
      // The ring's next() is stored with the event to place it in the sequence of frames, between
      // those before and those after the gap.
      core_->events.push_back(CaptureEvent{kind, std::move(text), std::move(reason), port, mono + offset_,
                                           mono, core_->ring.next()});
      core_->totals.malformed = decoder_->malformed() + extra_malformed_;
      core_->update_signals();
    }
    core_->changed.notify_all();
  }

  bool stop_requested() {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
  }

  // Feeds one piece to the decoder until it is used up. A piece may hold several frames, the end
  // of one or the start of another, and each call reports one event and how much it took.
  void decode(std::span<const std::uint8_t> in) {
    const double mono = clock_seconds(CLOCK_MONOTONIC);
    const double host = mono + offset_;
    const std::uint64_t skipped = decoder_->malformed();
    const std::size_t before = unstamped_;
    // Kept outside this function so that stamp() can still time the frames if decoding throws
    // halfway.
    read_time_ = mono;
    int stalls = 0;
    while (!in.empty()) {
      std::size_t used = 0;
      const StreamDecoder::Event event = decoder_->decode(in, used);
      in = in.subspan(std::min(used, in.size()));
      // An event may come without any bytes being taken, so one such call is allowed. A second in
      // a row ends the loop, which would otherwise not finish.
      if (used == 0 && ++stalls > 1) break;  // a decoder that takes nothing more
      if (used != 0) stalls = 0;
      switch (event) {
        case StreamDecoder::Event::kSample:
          on_sample(host, mono);
          break;
        case StreamDecoder::Event::kEmpty: {
          std::lock_guard lock(core_->mutex);
          ++core_->totals.empty;
          break;
        }
        case StreamDecoder::Event::kReadReply:
        case StreamDecoder::Event::kStatus:
          hand_over_reply(exchange_, *decoder_, event);
          break;
        case StreamDecoder::Event::kNone:
        case StreamDecoder::Event::kMalformed:
        case StreamDecoder::Event::kSkipped:
          break;
      }
    }
    // Notes how many frames this read completed: with 4 unstamped before and 7 after, the entry
    // says 3.
    if (unstamped_ > before) reads_.push_back({mono, unstamped_ - before});
    resynced_ = resynced_ || decoder_->malformed() != skipped;
  }

  // Sample times for the frames of the drain; they become readable.
  void stamp() {
    // Skipped bytes break the run of frames, so the clock is told before it works out the times of
    // this drain.
    if (resynced_) clock_.resync();
    resynced_ = false;
    if (unstamped_ == 0) return;
    std::size_t counted = 0;
    // If 7 frames were pushed but the noted reads cover 4, the other 3 came from the read that
    // threw and are given that read's time.
    for (const auto& r : reads_) counted += r.frames;
    // Frames of a read cut short by a failure.
    if (counted < unstamped_) reads_.push_back({read_time_, unstamped_ - counted});
    stamps_.resize(unstamped_);
    clock_.drain(reads_, stamps_);
    reads_.clear();
    unstamped_ = 0;
    std::lock_guard lock(core_->mutex);
    core_->ring.stamp(stamps_);
  }

  void on_sample(double host, double mono) {
    const bool text = decoder_->is_text();
    const std::size_t width = text ? decoder_->text_values().size() : decoder_->raw16().size();
    if (width == 0) return;
    // Frames wider than the ring can hold are counted as malformed and not stored.
    if (width > FrameRing::kMaxWidth) {
      std::lock_guard lock(core_->mutex);
      ++extra_malformed_;
      return;
    }
    // Without calibration or a tare, no copy into doubles is made. The relaxed load may see a new
    // tare late, which only means that collecting starts a frame later.
    const bool wants_raw = setup_.from_file || zero_pending_.load(std::memory_order_relaxed);
    if (wants_raw) {
      if (text) {
        raw_.assign(decoder_->text_values().begin(), decoder_->text_values().end());
      } else {
        raw_.assign(decoder_->raw16().begin(), decoder_->raw16().end());
      }
    }
    if (setup_.from_file) {
      // Released before the core's mutex is taken, so this thread never holds both and slow models
      // do not block readers.
      std::lock_guard lock(calibration_mutex_);
      calibrate(setup_.models, setup_.outputs, raw_, calibrated_);
    }
    std::lock_guard lock(core_->mutex);
    if (text) {
      core_->ring.push(decoder_->text_values(), calibrated_, host, mono);
    } else {
      core_->ring.push(decoder_->raw16(), calibrated_, host, mono);
    }
    // Counts the frame as stored but not yet timed; stamp() makes it readable.
    ++unstamped_;
    ++core_->totals.frames;
    core_->channels = width;
    // A tare may have begun after wants_raw was read. raw_ would then not hold this frame, so the
    // frame is passed over.
    if (core_->zero_wanted > core_->zero_samples.size() && wants_raw) {
      core_->zero_samples.push_back(raw_);
    }
  }

  // Called after stamp(), so the signals take the new frames into account. Zero bytes is a valid
  // call that only refreshes the malformed count and wakes the waiters.
  void publish(std::size_t bytes) {
    {
      std::lock_guard lock(core_->mutex);
      core_->totals.bytes += bytes;
      core_->totals.malformed = decoder_->malformed() + extra_malformed_;
      core_->update_signals();
    }
    core_->changed.notify_all();
  }

  void fail(const std::string& message) {
    // A register call waiting for a reply learns at once that none will come.
    exchange_.close(std::make_exception_ptr(std::runtime_error(message)));
    {
      std::lock_guard lock(core_->mutex);
      core_->totals.malformed = decoder_->malformed() + extra_malformed_;
      // Readers turn this into an exception only after taking the remaining frames.
      core_->failure = message;
      core_->update_signals();
    }
    core_->changed.notify_all();
    std::lock_guard lock(port_mutex_);
    port_.reset();  // a register call still sending keeps it until it is done
  }

 public:
  // Set while a tare collects samples, so that the thread keeps raw values.
  std::atomic<bool> zero_pending_{false};

 private:
  // Shared with the readers, so they can outlive this object.
  std::shared_ptr<CaptureCore> core_;
  std::mutex port_mutex_;
  std::shared_ptr<serial::Serial> port_;
  // Used by the capture thread alone once it runs; other threads see its counts only through the
  // totals.
  std::unique_ptr<StreamDecoder> decoder_;
  PartClock part_clock_;
  RegisterExchange exchange_;
  // Guards the models and records in setup_ against a tare during calibration.
  std::mutex calibration_mutex_;
  SensorSetup setup_;
  DrainPacer pacer_;
  std::chrono::nanoseconds latency_;
  const std::string path_;
  const bool reconnect_;
  const std::optional<std::chrono::nanoseconds> reconnect_timeout_;
  const DeviceLocator locator_;
  std::optional<UsbIdentity> identity_;
  std::uint32_t first_wait_ms_ = kFirstByteWaitMs;
  int wake_fd_ = -1;  // readable once stop() was called
  std::uint64_t extra_malformed_ = 0;  // under core_->mutex
  // This buffer and the next are reused from frame to frame to avoid allocating each time. Without
  // a parameter file calibrated_ stays empty.
  std::vector<double> raw_;
  std::vector<double> calibrated_;
  SampleClock clock_;
  std::vector<SampleClock::Read> reads_;  // of the drain under way
  std::vector<double> stamps_;
  std::size_t unstamped_ = 0;  // frames pushed since the latest stamp
  bool resynced_ = false;      // the decoder skipped bytes in the drain
  double read_time_ = 0.0;     // of the read being decoded
  double offset_ = 0.0;  // Unix time minus CLOCK_MONOTONIC
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The capture

Capture::Capture(const std::string& port, const std::string& params, CaptureOptions options)
    : port_name_(port) {
  // The parameters are read before the port opens: a bad file opens nothing.
  SensorSetup setup = load_sensor_setup(params);
  // Checked after the parameters, so with both wrong the parameter error is the one reported.
  if (port.empty()) throw std::runtime_error("Cannot open serial port: ");
  std::shared_ptr<serial::Serial> serial;
  try {
    serial = std::make_shared<serial::Serial>(port, protocol::kBaudrate, protocol::stream_port_timeout());
  } catch (const std::exception& e) {
    throw std::runtime_error(serial::cannot_open_message(port, e));
  }
  start(std::move(setup), std::move(serial), options);
}

Capture::Capture(int fd, const std::string& params, CaptureOptions options) : port_fd_(fd) {
  // Refused before anything is read or opened, as there is no path under which to look for the
  // device.
  if (options.reconnect) {
    throw std::invalid_argument("reconnect needs a device path: a USB file descriptor cannot be opened again");
  }
  SensorSetup setup = load_sensor_setup(params);
  std::shared_ptr<serial::Serial> serial;
  try {
    serial = std::make_shared<serial::Serial>(fd, protocol::kBaudrate, protocol::stream_port_timeout());
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot open USB device (fd): " + std::to_string(fd) + " (" + e.what() +
                             ")");
  }
  start(std::move(setup), std::move(serial), options);
}

void Capture::start(SensorSetup setup, std::shared_ptr<serial::Serial> serial,
                    CaptureOptions options) {
  if (setup.from_file) parameter_file_ = setup.parameter_file;
  // Fixes for the whole capture whether the ring stores text values or 16-bit raw ones; text()
  // must give the same answer.
  const bool text = setup.protocol_version == 0 || setup.protocol_version == 3;
  protocol_ = setup.protocol_version;
  outputs_ = setup.outputs;
  core_ = std::make_shared<CaptureCore>(options.capacity, text, setup.from_file, setup.outputs);
  // Registered before the engine starts, so the capture's own reader sees the stream from frame 0.
  own_.reset(new CaptureReader(core_, 0));
  engine_ = std::make_unique<Engine>(core_, std::move(serial), std::move(setup), options,
                                     port_fd_ >= 0, port_name_);
}

Capture::~Capture() { close(); }

std::unique_ptr<CaptureReader> Capture::reader() {
  std::uint64_t position = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) throw CaptureClosed();
    // A new reader starts where the capture's own reader stands, or at the oldest frame still
    // held. If the ring moves on before the new slot is registered, its first read catches up.
    position = std::max(own_->slot_->position, core_->ring.begin());
  }
  return std::unique_ptr<CaptureReader>(new CaptureReader(core_, position));
}

void Capture::close() {
  if (!core_) return;
  // A second caller waits here until the first has finished closing.
  std::lock_guard closing(close_mutex_);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
  }
  if (engine_) {
    // Register calls waiting for a reply end with CaptureClosed before the thread that would
    // deliver it is stopped.
    engine_->exchange().close(std::make_exception_ptr(CaptureClosed()));
    // Runs without the core's mutex, which the thread needs to finish its last frames; holding it
    // during the join would deadlock.
    engine_->stop();
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->update_signals();
  }
  core_->changed.notify_all();
}

// Also true once the capture's own reader has reported a failure, even though close() was not
// called.
bool Capture::closed() const { return own_->closed(); }

std::vector<CaptureEvent> Capture::events() const {
  std::lock_guard lock(core_->mutex);
  return core_->events;
}
int Capture::protocol() const { return protocol_; }
bool Capture::text() const { return protocol_ == 0 || protocol_ == 3; }
std::size_t Capture::outputs() const { return outputs_; }
double Capture::clock_offset() const { return engine_->clock_offset(); }
bool Capture::calibrated() const { return parameter_file_.has_value(); }

std::size_t Capture::channels() const {
  std::lock_guard lock(core_->mutex);
  return core_->channels;
}

std::shared_ptr<serial::Serial> Capture::register_port(bool reading) {
  if (protocol_ != 3 && protocol_ != 4) {
    throw std::runtime_error(reading ? "Register read operation is not supported"
                                     : "Register write operation is not supported");
  }
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) throw CaptureClosed();
  }
  // Null while an unplugged device is awaited or after a failure, which is reported as a port that
  // is not open, distinct from a closed capture.
  auto port = engine_->port();
  if (!port) throw std::runtime_error(protocol::kPortNotOpen);
  return port;
}

void Capture::read_register(std::uint16_t address, std::uint16_t id,
                            std::vector<std::uint8_t>& data, std::int64_t timeout_ms,
                            const InterruptCheck& interrupt) {
  auto port = register_port(true);
  if (timeout_ms < 1) throw std::runtime_error(protocol::kTimeoutNotPositive);
  // Only the request is sent from here. The reply arrives in the stream, where the capture thread
  // decodes it and hands it to the exchange.
  engine_->exchange().send_read(*port, register_read_request(protocol_, address, id), data,
                                timeout_ms, interrupt);
}

void Capture::write_register(std::uint16_t address, std::uint16_t id,
                             const std::vector<std::uint8_t>& data, std::int64_t timeout_ms,
                             const InterruptCheck& interrupt) {
  auto port = register_port(false);
  if (timeout_ms < 1) throw std::runtime_error(protocol::kTimeoutNotPositive);
  engine_->exchange().send_write(*port, register_write_request(protocol_, address, id, data),
                                 timeout_ms, interrupt);
}

void Capture::zero(const std::vector<std::int32_t>& taxel_ids, const InterruptCheck& interrupt) {
  // One tare at a time, since they would share the sample list and the count wanted.
  std::lock_guard serial_zero(zero_mutex_);
  std::vector<std::vector<double>> samples;
  {
    std::unique_lock lock(core_->mutex);
    CaptureCore& core = *core_;
    if (core.closed) throw CaptureClosed();
    core.zero_samples.clear();
    core.zero_wanted = kZeroSamples;
    engine_->zero_pending_ = true;
    struct Stop {
      // Ends collecting on every way out, including an interrupt that throws from the wait. It is
      // declared after `lock`, so it is destroyed first and can still use it.
      std::unique_lock<std::mutex>& lock;
      CaptureCore& core;
      Engine& engine;
      ~Stop() {
        if (!lock.owns_lock()) lock.lock();
        core.zero_wanted = 0;
        engine.zero_pending_ = false;
      }
    } stop{lock, core, *engine_};
    // Frames come in drains: allow for the time between two of them.
    const auto first_wait = kZeroFirstWait + engine_->latency();
    const auto next_wait = kZeroNextWait + engine_->latency();
    std::size_t seen = 0;
    // Each sample must follow the previous one within next_wait.
    while (core.zero_samples.size() < kZeroSamples && !core.ended()) {
      // The wait starts anew whenever samples arrive, and one drain may bring several: `seen` can
      // go from 0 to 5 in a single round.
      const bool more = Deadline::after(seen == 0 ? first_wait : next_wait)
                            .wait(core.changed, lock,
                                  [&] { return core.zero_samples.size() > seen || core.ended(); },
                                  interrupt);
      if (!more) break;
      seen = core.zero_samples.size();
    }
    // Moved out under the mutex, then cleared because a moved-from vector has no specified
    // content.
    samples = std::move(core.zero_samples);
    core.zero_samples.clear();
  }
  // A timeout, a failure or a close lands here with too few samples, and the models keep their
  // former offsets.
  if (samples.size() < kZeroSamples) throw std::runtime_error(protocol::kZeroFailed);
  samples.resize(kZeroSamples);
  // The core's mutex is already released, so readers go on while the models are tared.
  engine_->zero_models_with(samples, taxel_ids);
}

}  // namespace sorvanta_comm
