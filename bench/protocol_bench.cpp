// Streaming throughput of the protocol decoders at 16 and 256 values per
// frame: a writer thread keeps a pseudo-terminal full of frames, and the
// session's protocol class reads them through a real port for a fixed time,
// as the session's reader thread does. Prints the frames (or text lines) it
// decoded per second and the decoding thread's CPU time per frame; then the
// in-memory decoders' own cost per frame, without a port.
//
//     protocol_bench [seconds per protocol, default 2]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol_bench.h"
#include "protocols/protocol_binary_encrypt.h"
#include "protocols/protocol_factory.h"
#include "protocols/protocol_string.h"
#include "protocols/stream_decoder.h"
#include "serial/serial.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
int values_per_frame = 256;  // of the run under way

Bytes binary_frame() {
  Bytes frame{0xFF, 0xFF, static_cast<std::uint8_t>(values_per_frame & 0xFF),
              static_cast<std::uint8_t>(values_per_frame >> 8)};
  for (int i = 0; i < values_per_frame; ++i) {
    const int v = 1000 + i;
    frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return frame;
}

Bytes text_frame() {
  std::string line;
  for (int i = 0; i < values_per_frame; ++i) {
    if (i) line += ',';
    line += std::to_string(1000 + i);
  }
  line += "\n";
  return Bytes(line.begin(), line.end());
}

// Deciphering costs the same whatever the ciphertext holds.
Bytes enciphered_frame() {
  Bytes frame{0xFF, 0xFF, static_cast<std::uint8_t>(values_per_frame & 0xFF),
              static_cast<std::uint8_t>(values_per_frame >> 8)};
  std::mt19937 random(7);
  for (std::size_t i = 0; i < sorvanta_comm::ProtocolBinaryEncrypt::ciphertext_length(values_per_frame); ++i) {
    frame.push_back(static_cast<std::uint8_t>(random()));
  }
  return frame;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void run(int version, const char* name, const Bytes& frame, double seconds) {
  bench::Pty pty;
  sorvanta_comm::SerialHolder port = std::make_unique<serial::Serial>(
      pty.path(), 115200, serial::Timeout{serial::Timeout::max(), 100, 0, 100, 0});
  auto protocol = sorvanta_comm::make_protocol(version);

  Bytes block;
  for (int i = 0; i < 16; ++i) block.insert(block.end(), frame.begin(), frame.end());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) pty.write_all(block, stop);
  });

  std::vector<double> data(1024, 0.0);
  std::size_t frames = 0, values = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (protocol->read(data, port) && !data.empty()) {
      ++frames;
      values = data.size();
    }
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  writer.join();
  std::printf("version %d (%-22s) %4zu wire bytes/frame, %3zu values decoded: %9.0f frames/s, %7.2f us CPU/frame\n",
              version, name, frame.size(), values, static_cast<double>(frames) / wall,
              frames ? cpu / static_cast<double>(frames) * 1e6 : 0.0);
}

// The text decoder's own share: parsing a line already read.
void run_text_parse(double seconds) {
  const Bytes frame = text_frame();
  const std::string line(frame.begin(), frame.end());
  sorvanta_comm::ProtocolString protocol;
  std::vector<double> data(1024, 0.0);
  std::size_t lines = 0;
  const double cpu_start = thread_cpu_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100; ++i) lines += protocol.parse_stream(data, line) ? 1 : 0;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  std::printf("text line parsing alone (no port): %7.2f us CPU/line\n", cpu / static_cast<double>(lines) * 1e6);
}

// The decoders' own share: a stream already in memory, fed 64 KiB at a time
// as a bulk reader would.
void run_decode_only(int version, const char* name, const Bytes& frame, double seconds) {
  auto decoder = sorvanta_comm::make_stream_decoder(version);
  Bytes block;
  while (block.size() + frame.size() <= 65536) block.insert(block.end(), frame.begin(), frame.end());
  std::size_t frames = 0;
  const double cpu_start = thread_cpu_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::span<const std::uint8_t> rest(block);
    while (!rest.empty()) {
      std::size_t used = 0;
      if (decoder->decode(rest, used) == sorvanta_comm::StreamDecoder::Event::kSample) ++frames;
      rest = rest.subspan(used);
    }
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  std::printf("version %d (%-22s) decoding alone (no port): %7.3f us CPU/frame\n", version, name,
              cpu / static_cast<double>(frames) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  for (const int values : {16, 256}) {
    values_per_frame = values;
    std::printf("Streaming %d values per frame through a pty, %.1f s per protocol\n", values_per_frame, seconds);
    run(1, "binary, reference", binary_frame(), seconds);
    run(0, "text", text_frame(), seconds);
    run(2, "AES-128 enciphered", enciphered_frame(), seconds);
    run(4, "configurable binary", binary_frame(), seconds);
    run(3, "configurable text", text_frame(), seconds);
  }
  run_text_parse(seconds / 2);
  run_decode_only(1, "binary", binary_frame(), seconds / 2);
  run_decode_only(0, "text", text_frame(), seconds / 2);
  run_decode_only(2, "AES-128 enciphered", enciphered_frame(), seconds / 2);
  run_decode_only(4, "configurable binary", binary_frame(), seconds / 2);
  run_decode_only(3, "configurable text", text_frame(), seconds / 2);
  return 0;
}
