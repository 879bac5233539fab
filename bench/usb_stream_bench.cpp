// Streaming throughput of a session over a USB descriptor (simulated CDC-ACM
// device behind the usbfs seam) against the terminal-device path (pty), for
// 1023-value binary frames. Prints frames/s, CPU time per frame and bulk IN
// transfers per frame.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "session/sorvanta_comms.h"
#include "support/fake_usb_device.h"
#include "support/frames.h"
#include "support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kValues = 1023;
constexpr auto kRunTime = std::chrono::seconds(3);

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::uint8_t> frame(std::uint16_t sequence) {
  std::vector<std::uint16_t> values(kValues);
  for (std::size_t i = 0; i < kValues; ++i) values[i] = static_cast<std::uint16_t>(i * 7);
  values[0] = sequence;
  return test_support::binary_frame(values);
}

// An endless frame stream, handed out in whatever pieces the reader asks for.
class FrameStream {
 public:
  std::size_t take(std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      if (at_ == current_.size()) {
        current_ = frame(next_++);
        at_ = 0;
      }
      const std::size_t n = std::min(length - done, current_.size() - at_);
      std::memcpy(out + done, current_.data() + at_, n);
      at_ += n;
      done += n;
    }
    return done;
  }

 private:
  std::vector<std::uint8_t> current_;
  std::size_t at_ = 0;
  std::uint16_t next_ = 0;
};

struct Figures {
  double frames = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

// Reads samples for kRunTime and counts decoded frames by their sequence
// numbers (value 0, 16 bits, wrapping).
Figures measure(sorvanta_comm::SorvantaComms& session) {
  std::vector<double> data;
  session.read_raw(data, 2000);
  if (data.size() != kValues) throw std::runtime_error("no frames arrive");
  std::uint16_t last = static_cast<std::uint16_t>(data[0]);
  double frames = 0;
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  while (Clock::now() - start < kRunTime) {
    session.read_raw(data, 1000);
    if (data.size() != kValues) continue;
    const auto sequence = static_cast<std::uint16_t>(data[0]);
    frames += static_cast<std::uint16_t>(sequence - last);
    last = sequence;
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu_seconds = process_cpu_seconds() - cpu_start;
  f.frames = frames;
  return f;
}

void print(const char* path, const Figures& f) {
  std::printf("%-22s %10.0f frames/s %9.1f us CPU/frame", path, f.frames / f.seconds,
              1e6 * f.cpu_seconds / std::max(1.0, f.frames));
}

}  // namespace

int main() {
  try {
    std::printf("1023-value binary frames (%zu bytes), %lld s per path\n", frame(0).size(),
                static_cast<long long>(kRunTime.count()));

    // USB descriptor: the device delivers the stream as fast as transfers ask.
    Figures usb;
    double transfers_per_frame = 0;
    {
      test_support::FakeUsbDevice device;
      FrameStream stream;
      std::mutex stream_mutex;
      device.set_bulk_in([&](std::uint8_t* out, std::size_t length, unsigned) {
        std::lock_guard<std::mutex> lock(stream_mutex);
        return static_cast<int>(stream.take(out, length));
      });
      sorvanta_comm::SorvantaComms session;
      session.init("");
      session.connect(device.fd());
      const std::size_t transfers_before = device.bulk_in_transfers();
      usb = measure(session);
      transfers_per_frame =
          static_cast<double>(device.bulk_in_transfers() - transfers_before) / std::max(1.0, usb.frames);
    }

    // Terminal device: a writer thread fills a pty as fast as it drains.
    Figures pty_figures;
    {
      test_support::PtyPair pty;
      sorvanta_comm::SorvantaComms session;
      session.init("");
      session.connect(pty.path());
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        FrameStream stream;
        std::vector<std::uint8_t> chunk(4096);
        while (!stop) {
          stream.take(chunk.data(), chunk.size());
          try {
            pty.write(chunk);
          } catch (const std::exception&) {
            return;
          }
        }
      });
      pty_figures = measure(session);
      stop = true;
      writer.join();  // the session keeps draining until the writer is done
    }

    print("USB (simulated device)", usb);
    std::printf(" %6.2f bulk IN transfers/frame\n", transfers_per_frame);
    print("terminal device (pty)", pty_figures);
    std::printf("\n");
    std::printf("USB/pty frames/s ratio: %.2f\n",
                (usb.frames / usb.seconds) / std::max(1e-9, pty_figures.frames / pty_figures.seconds));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "usb_stream_bench: %s\n", e.what());
    return 1;
  }
}
