// Register round-trip latency on a streaming version-4 sensor: a sensor
// thread streams 256-value frames at a fixed rate and answers each register
// read at once, a reader thread decodes the stream as the session does, and
// the main thread times read_register calls. Prints median, 99th percentile
// and maximum.
//
//     register_bench [requests, default 2000] [frames per second, default 500]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "protocol_bench.h"
#include "protocols/protocol_binary_configurable.h"
#include "serial/serial.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The header's 00 01 is the count 256, low byte first, and the values run from 1024 to 1279, 516
// bytes in all. The constant high byte 04 means that no two FF bytes meet inside the values, so
// the frame start stays unique.
Bytes sample_frame() {
  Bytes frame{0xFF, 0xFF, 0x00, 0x01};
  for (int i = 0; i < 256; ++i) {
    frame.push_back(static_cast<std::uint8_t>(i));
    frame.push_back(0x04);
  }
  return frame;
}

// Frames and replies are written by this one thread, one after the other, so a reply never lands
// in the middle of a frame. A frame that is due goes before waiting requests.
void play_sensor(bench::Pty& pty, double rate, const std::atomic<bool>& stop) {
  const Bytes frame = sample_frame();
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  Bytes pending;
  while (!stop) {
    const auto now = Clock::now();
    if (now >= next) {
      pty.write_all(frame, stop);
      // Steps from the planned time, not from now, so a late frame doesn't shift the later ones:
      // at 500 frames per second they stay 2 ms apart on average.
      next += period;
      continue;
    }
    pollfd p{pty.master(), POLLIN, 0};
    // Rounds down to whole milliseconds: 1.9 ms left waits 1 ms, and under 1 ms polls without
    // waiting until the frame is due, so the wait itself isn't set past the schedule.
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait_ms, 0))) <= 0) continue;
    std::uint8_t chunk[256];
    const ssize_t n = ::read(pty.master(), chunk, sizeof chunk);
    if (n <= 0) continue;
    pending.insert(pending.end(), chunk, chunk + n);
    // One read may bring part of a request or several; an incomplete one stays in pending until
    // its 8 bytes are there.
    while (pending.size() >= 8) {
      // FB FF address id 00 00 -> FB FF address id 02 00 value
      Bytes reply(pending.begin(), pending.begin() + 6);
      reply.insert(reply.end(), {0x02, 0x00, 0x5A, 0xA5});
      // Erased only after its first six bytes were copied into the reply.
      pending.erase(pending.begin(), pending.begin() + 8);
      pty.write_all(reply, stop);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double rate = argc > 2 ? std::atof(argv[2]) : 500.0;
  bench::Pty pty;
  sorvanta_comm::SerialHolder port = std::make_unique<serial::Serial>(
      pty.path(), 115200, serial::Timeout{serial::Timeout::max(), 100, 0, 100, 0});
  sorvanta_comm::ProtocolBinaryConfigurable protocol;
  std::atomic<bool> stop{false};
  std::atomic<long> samples{0};
  std::thread sensor([&] { play_sensor(pty, rate, stop); });
  // Keeps decoding while the main thread makes its register calls through the same protocol object
  // and port.
  std::thread reader([&] {
    std::vector<double> data(1024, 0.0);
    while (!stop) {
      if (protocol.read(data, port) && !data.empty()) ++samples;
    }
  });

  std::vector<double> micros;
  // Reserved up front so that the vector doesn't reallocate between the timed calls.
  micros.reserve(static_cast<std::size_t>(requests));
  int failures = 0;
  Bytes data;
  // Lets both threads get going; at 500 frames per second about 50 frames are due in this time.
  // The count taken next leaves them out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long samples_before = samples;
  const auto begin = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    try {
      protocol.read_register(0x0102, static_cast<std::uint16_t>(i), data, port, 1000);
    } catch (const std::exception&) {
      // A failed read adds no time to the percentiles, but its duration still counts in elapsed.
      ++failures;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const long streamed = samples - samples_before;
  // Both thread loops and write_all test this flag, so it must be set before the joins.
  stop = true;
  reader.join();
  sensor.join();

  std::sort(micros.begin(), micros.end());
  // Takes the sorted element at the rounded-down position: with 2000 times, 0.99 * 1999 gives
  // index 1979. The empty test comes first because size() - 1 would wrap around at zero.
  const auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("Register reads on a version-4 sensor streaming 256-value frames at %.0f/s\n", rate);
  std::printf("%zu round trips (%d failed): median %.0f us, p99 %.0f us, max %.0f us\n", micros.size(),
              failures, at(0.5), at(0.99), micros.empty() ? 0.0 : micros.back());
  std::printf("samples decoded meanwhile: %ld (%.0f/s)\n", streamed, static_cast<double>(streamed) / elapsed);
  // A single failed read is enough to make the exit status 1.
  return failures ? 1 : 0;
}
