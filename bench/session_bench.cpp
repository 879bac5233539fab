// The session beside the capture at a sensor's pace: a writer process sends
// binary frames through a pseudo-terminal at a fixed rate, and this process
// reads them with the session (a consumer thread taking every sample with
// read_raw; or taking only the latest every 10 ms, which leaves the reader
// thread's own cost), or with the capture at its default latency (a consumer
// taking the frames every 10 ms); beside them two floors of the same wake-up
// patterns with nothing else in them: the session's shape (a reader thread
// waking for every frame and a consumer waking for every sample) and one
// thread waking once per frame. Prints each reader's CPU per frame sent (the
// whole process, all its threads, as getrusage counts it) and its context
// switches per frame.
//
//     session_bench [seconds per run, default 5] [reader: only that one]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "session/sorvanta_comms.h"
#include "support/pty_pair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 1000;

// Frame k of `values` values; value 0 is k modulo 65536.
Bytes frame(int values, std::uint32_t k) {
  Bytes bytes{0xFF, 0xFF, static_cast<std::uint8_t>(values & 0xFF), static_cast<std::uint8_t>(values >> 8)};
  for (int i = 0; i < values; ++i) {
    const unsigned v = i == 0 ? (k & 0xFFFF) : 1000u + static_cast<unsigned>(i);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

// A child process that writes `count` frames at kRate to the master, each on
// its schedule, after `lead` (for the reader to start).
pid_t start_writer(const test_support::PtyPair& pty, int values, int count, std::chrono::milliseconds lead) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const auto start = Clock::now() + lead;
  for (int k = 0; k < count; ++k) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kRate) * k);
    const Bytes bytes = frame(values, static_cast<std::uint32_t>(k));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(pty.master(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
  }
  _exit(0);
}

struct Usage {
  double cpu_seconds;
  long switches;  // voluntary and involuntary context switches
};

Usage process_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

struct Result {
  double cpu_us_per_frame = 0;
  double switches_per_frame = 0;
  std::size_t received = 0;
};

template <typename Read>
Result measure(const test_support::PtyPair& pty, int values, double seconds, Read&& read_for) {
  const int count = static_cast<int>(seconds * kRate);
  const auto lead = std::chrono::milliseconds(300);
  const pid_t writer = start_writer(pty, values, count, lead);
  std::this_thread::sleep_for(lead);
  const Usage before = process_usage();
  const std::size_t received = read_for(std::chrono::duration<double>(seconds + 0.2));
  const Usage after = process_usage();
  waitpid(writer, nullptr, 0);
  return {(after.cpu_seconds - before.cpu_seconds) / count * 1e6,
          static_cast<double>(after.switches - before.switches) / count, received};
}

// The session with a consumer that calls read_raw with `timeout_ms` and then
// sleeps `pause` before the next call.
Result session_consumer_run(int values, double seconds, std::int64_t timeout_ms,
                            std::chrono::milliseconds pause) {
  test_support::PtyPair pty;
  sorvanta_comm::SorvantaComms session;
  session.init("1");
  session.connect(pty.path());
  return measure(pty, values, seconds, [&](std::chrono::duration<double> span) {
    std::vector<double> sample;
    std::size_t received = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      session.read_raw(sample, timeout_ms);
      if (!sample.empty()) ++received;
      if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
    return received;
  });
}

// Every sample, waiting for each.
Result session_run(int values, double seconds) {
  return session_consumer_run(values, seconds, 100, std::chrono::milliseconds(0));
}

// The reader thread's own cost: the consumer takes the latest sample every
// 10 ms, the capture consumer's pace, without waiting for one.
Result session_latest_run(int values, double seconds) {
  return session_consumer_run(values, seconds, 0, std::chrono::milliseconds(10));
}

Result capture_run(int values, double seconds) {
  test_support::PtyPair pty;
  sorvanta_comm::Capture capture(pty.path(), "1");
  return measure(pty, values, seconds, [&](std::chrono::duration<double> span) {
    sorvanta_comm::FrameBatch batch;
    std::size_t received = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      capture.own_reader().read(std::chrono::nanoseconds(0), 1 << 20, batch, {});
      received += batch.frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received;
  });
}

// The floors below read the pty as the session's port does (non-blocking,
// a wait of at most 100 ms for input, then one read of what came) and cut
// the bytes into frames in memory.
class FrameCutter {
 public:
  // Appends `count` bytes read into room(); calls `sample` with each whole
  // frame's values as doubles.
  template <typename Sample>
  void added(std::size_t count, Sample&& sample) {
    have_ += count;
    std::size_t at = 0;
    while (have_ - at >= 4) {
      if (bytes_[at] != 0xFF || bytes_[at + 1] != 0xFF) {
        ++at;
        continue;
      }
      const std::size_t n = bytes_[at + 2] | (static_cast<std::size_t>(bytes_[at + 3]) << 8);
      if (have_ - at < 4 + 2 * n) break;
      values_.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        values_[k] = bytes_[at + 4 + 2 * k] | (bytes_[at + 5 + 2 * k] << 8);
      }
      sample(values_);
      at += 4 + 2 * n;
    }
    std::memmove(bytes_.data(), bytes_.data() + at, have_ - at);
    have_ -= at;
  }
  std::uint8_t* room() { return bytes_.data() + have_; }
  std::size_t room_size() const { return bytes_.size() - have_; }

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t have_ = 0;
  std::vector<double> values_;
};

bool wait_readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  const timespec wait{0, 100 * 1000 * 1000};
  return pselect(fd + 1, &set, nullptr, nullptr, &wait, nullptr) > 0;
}

int open_port(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }

// One thread that wakes once per frame: wait, read, cut.
Result one_thread_run(int values, double seconds) {
  test_support::PtyPair pty;
  const int fd = open_port(pty.path());
  const Result result = measure(pty, values, seconds, [&](std::chrono::duration<double> span) {
    FrameCutter cutter;
    std::size_t received = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (!wait_readable(fd)) continue;
      const ssize_t n = ::read(fd, cutter.room(), cutter.room_size());
      if (n > 0) cutter.added(static_cast<std::size_t>(n), [&](const std::vector<double>&) { ++received; });
    }
    return received;
  });
  ::close(fd);
  return result;
}

// The session's shape with nothing else: a reader thread that waits, reads,
// cuts and publishes each frame under a mutex, waking a consumer that waits
// on a condition variable for every sample and copies it.
Result two_threads_run(int values, double seconds) {
  test_support::PtyPair pty;
  const int fd = open_port(pty.path());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> latest;
  bool fresh = false;
  std::atomic<bool> running{true};
  std::thread reader([&] {
    FrameCutter cutter;
    while (running) {
      if (!wait_readable(fd)) continue;
      const ssize_t n = ::read(fd, cutter.room(), cutter.room_size());
      if (n <= 0) continue;
      cutter.added(static_cast<std::size_t>(n), [&](const std::vector<double>& sample) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          latest.assign(sample.begin(), sample.end());
          fresh = true;
        }
        cv.notify_all();
      });
    }
  });
  const Result result = measure(pty, values, seconds, [&](std::chrono::duration<double> span) {
    std::vector<double> sample;
    std::size_t received = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      std::unique_lock<std::mutex> lock(mutex);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return fresh; })) {
        sample.assign(latest.begin(), latest.end());
        fresh = false;
        ++received;
      }
    }
    return received;
  });
  running = false;
  reader.join();
  ::close(fd);
  return result;
}

struct Reader {
  const char* name;
  const char* label;
  Result (*run)(int values, double seconds);
};

constexpr Reader kReaders[] = {
    {"session", "session (read_raw every sample)", session_run},
    {"session-latest", "session (read_raw(0) of the latest every 10 ms)", session_latest_run},
    {"capture", "capture (latency 0.002, read every 10 ms)", capture_run},
    {"two-threads", "floor: reader thread + waiting consumer", two_threads_run},
    {"one-thread", "floor: one thread waking per frame", one_thread_run},
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string only = argc > 2 ? argv[2] : "";
  bool known = only.empty();
  for (const Reader& reader : kReaders) known = known || only == reader.name;
  if (!known) {
    std::fprintf(stderr, "usage: session_bench [seconds] [session|session-latest|capture|two-threads|one-thread]\n");
    return 2;
  }
  std::printf("%d frames/s through a pty for %.1f s per run; CPU of the whole reading process per frame sent\n",
              kRate, seconds);
  std::printf("%-56s %10s %14s %12s\n", "reader", "received", "CPU us/frame", "switches/fr");
  for (const int values : {16, 256}) {
    double session_us = 0;
    double capture_us = 0;
    for (const Reader& reader : kReaders) {
      if (!only.empty() && only != reader.name) continue;
      const Result result = reader.run(values, seconds);
      std::printf("%-56s %10zu %14.2f %12.2f\n", (std::to_string(values) + " values: " + reader.label).c_str(),
                  result.received, result.cpu_us_per_frame, result.switches_per_frame);
      if (reader.run == session_run) session_us = result.cpu_us_per_frame;
      if (reader.run == capture_run) capture_us = result.cpu_us_per_frame;
    }
    if (session_us > 0 && capture_us > 0) {
      std::printf("%-56s %25.2fx\n", (std::to_string(values) + " values: session / capture").c_str(),
                  session_us / capture_us);
    }
  }
  return 0;
}
