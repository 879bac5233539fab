/*
 * Plays the sensor and the host's reader for the register tests, each on its own thread. The
 * sensor's loop sends due replies first, then the sample frame, and sleeps in poll until the next
 * of them is due or request bytes arrive. Those bytes are cut into requests, and the responder's
 * answers are queued by due time. A mutex guards the request and byte logs that tests read, while
 * the queue and the unparsed bytes stay on the sensor thread.
 */
#include "simulated_sensor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace protocol_tests {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSamplePeriod = std::chrono::milliseconds(3);

// Both frames must decode to streamed_sample(), or Reader counts them as wrong.
Bytes sample_frame(Wire wire) {
  if (wire == Wire::text) return bytes_of("1,2,3\n");
  return hex("FF FF 03 00 01 00 02 00 03 00");
}

}  // namespace

const std::vector<double>& streamed_sample() {
  static const std::vector<double> sample{1, 2, 3};
  return sample;
}

// The thread starts here and uses the other members at once, so thread_ has to stay the last one
// declared.
SimulatedSensor::SimulatedSensor(test_support::PtyPair& pty, Wire wire, Responder responder)
    : pty_(pty), wire_(wire), responder_(std::move(responder)), thread_([this] { run(); }) {}

SimulatedSensor::~SimulatedSensor() {
  stop_ = true;
  thread_.join();
}

std::vector<Bytes> SimulatedSensor::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

Bytes SimulatedSensor::received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

std::vector<Bytes> SimulatedSensor::take_requests() {
  std::vector<Bytes> found;
  for (;;) {
    std::size_t length = 0;
    if (wire_ == Wire::text) {
      const auto eol = std::find(pending_.begin(), pending_.end(), '\n');
      if (eol == pending_.end()) break;
      length = static_cast<std::size_t>(eol - pending_.begin()) + 1;
    } else {
      // A binary request is an 8-byte header, and FC FF adds the data its count word announces: 03
      // 00 gives 8 + 3 = 11 bytes. An incomplete request stays in pending_ until more bytes
      // arrive.
      if (pending_.size() < 8) break;
      length = 8;
      if (pending_[0] == 0xFC && pending_[1] == 0xFF) length += pending_[6] | (pending_[7] << 8);
      if (pending_.size() < length) break;
    }
    found.emplace_back(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return found;
}

void SimulatedSensor::run() {
  struct Scheduled {
    Clock::time_point at;
    Reply reply;
  };
  std::deque<Scheduled> scheduled;
  const Bytes frame = sample_frame(wire_);
  auto next_sample = Clock::now();
  auto quiet_until = Clock::now();
  while (!stop_) {
    const auto now = Clock::now();
    if (!scheduled.empty() && scheduled.front().at <= now) {
      pty_.write(scheduled.front().reply.bytes);
      ++replies_sent_;
      quiet_until = now + scheduled.front().reply.quiet_after;
      scheduled.pop_front();
      continue;
    }
    if (now >= next_sample) {
      // Silence holds back sample frames only, not replies. The next slot moves on regardless, so
      // a silence is not followed by a burst.
      if (now >= quiet_until) pty_.write(frame);
      next_sample = now + kSamplePeriod;
    }
    auto wake = next_sample;
    if (!scheduled.empty()) wake = std::min(wake, scheduled.front().at);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    pollfd p{pty_.master(), POLLIN, 0};
    // At least 1 ms, because zero would make the loop spin and a negative timeout would make poll
    // wait without end.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1))) <= 0) continue;
    std::uint8_t chunk[4096];
    const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
    if (n <= 0) continue;
    pending_.insert(pending_.end(), chunk, chunk + n);
    const auto found = take_requests();
    {
      std::lock_guard guard(mutex_);
      received_.insert(received_.end(), chunk, chunk + n);
      requests_.insert(requests_.end(), found.begin(), found.end());
    }
    for (const auto& request : found) {
      // Called on this thread with the mutex released, so a responder's own state needs no lock
      // unless the test thread uses it too.
      if (auto reply = responder_(request)) {
        const auto at = Clock::now() + reply->delay;
        scheduled.push_back({at, std::move(*reply)});
        // Keeps the earliest reply in front even when a later request has a shorter delay; equal
        // times keep their order.
        std::stable_sort(scheduled.begin(), scheduled.end(),
                         [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
      }
    }
  }
}

Reader::Reader(sorvanta_comm::Protocol& protocol, sorvanta_comm::SerialHolder& serial)
    : thread_([this, &protocol, &serial] {
        std::vector<double> data(1024, 0.0);
        while (!stop_) {
          // A false return or an empty sample is not counted, so refused counts do not show up as
          // wrong samples.
          if (!protocol.read(data, serial) || data.empty()) continue;
          ++samples_;
          if (data != streamed_sample()) ++wrong_;
        }
      }) {}

Reader::~Reader() {
  stop_ = true;
  thread_.join();
}

}  // namespace protocol_tests
