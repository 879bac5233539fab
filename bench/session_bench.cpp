// The session beside the capture at a sensor's pace: a writer process sends
// binary frames through a pseudo-terminal at a fixed rate, and this process
// reads them either with the session (a consumer thread taking every sample
// with read_raw) or with the capture at its default latency (a consumer
// taking the frames every 10 ms). Prints each reader's CPU per frame sent:
// the whole process (reader thread and consumer), as getrusage counts it.
//
//     session_bench [seconds per run, default 5]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "session/sorvanta_comms.h"
#include "support/pty_pair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 1000;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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

struct Result {
  double cpu_us_per_frame;
  std::size_t received;
};

template <typename Read>
Result measure(const test_support::PtyPair& pty, int values, double seconds, Read&& read_for) {
  const int count = static_cast<int>(seconds * kRate);
  const auto lead = std::chrono::milliseconds(300);
  const pid_t writer = start_writer(pty, values, count, lead);
  std::this_thread::sleep_for(lead);
  const double cpu0 = process_cpu_seconds();
  const std::size_t received = read_for(std::chrono::duration<double>(seconds + 0.2));
  const double cpu = process_cpu_seconds() - cpu0;
  waitpid(writer, nullptr, 0);
  return {cpu / count * 1e6, received};
}

Result session_run(int values, double seconds) {
  test_support::PtyPair pty;
  sorvanta_comm::SorvantaComms session;
  session.init("1");
  session.connect(pty.path());
  return measure(pty, values, seconds, [&](std::chrono::duration<double> span) {
    std::vector<double> sample;
    std::size_t received = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      session.read_raw(sample, 100);
      if (!sample.empty()) ++received;
    }
    return received;
  });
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::printf("%d frames/s through a pty for %.1f s per run; CPU of the whole reading process per frame sent\n",
              kRate, seconds);
  std::printf("%-48s %10s %14s\n", "reader", "received", "CPU us/frame");
  for (const int values : {16, 256}) {
    const Result session = session_run(values, seconds);
    const Result capture = capture_run(values, seconds);
    std::printf("%-48s %10zu %14.2f\n",
                (std::to_string(values) + " values: session (read_raw every sample)").c_str(), session.received,
                session.cpu_us_per_frame);
    std::printf("%-48s %10zu %14.2f\n", (std::to_string(values) + " values: capture (latency 0.002, read every 10 ms)").c_str(),
                capture.received, capture.cpu_us_per_frame);
    std::printf("%-48s %25.2fx\n", (std::to_string(values) + " values: session / capture").c_str(),
                session.cpu_us_per_frame / capture.cpu_us_per_frame);
  }
  return 0;
}
