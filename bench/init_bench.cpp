// Time to initialise a session from a parameter file of 1023 records, and
// the share of it spent decoding the file.
//
//   init_bench [RECORDS]     (default 1023 taxel polynomial records, degree 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "calibration/parameter_file.h"
#include "session/sorvanta_comms.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the file in memory as msgpack: an array of the number 1 and the list of records. Each
// header announces its count up front and nothing closes a container, so pack_map(5) and the inner
// pack_map(3) must match the pairs packed after them.
std::string parameter_file(int records) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pk.pack_array(2);
  pk.pack(1);
  pk.pack_array(static_cast<std::uint32_t>(records));
  for (int i = 0; i < records; ++i) {
    pk.pack_map(5);
    pk.pack(std::string("SensorParameters"));
    pk.pack_map(3);
    pk.pack(std::string("sensor_type"));
    pk.pack(1);
    pk.pack(std::string("input_map"));
    pk.pack(std::map<int, int>{{i, 0}});
    pk.pack(std::string("output_map"));
    // Up to 1025 records each get an output index of their own; record 1025 starts again at 0.
    pk.pack(std::map<int, int>{{0, i % 1025}});
    pk.pack(std::string("lower"));
    pk.pack(0.25 + i);
    pk.pack(std::string("upper"));
    pk.pack(4000.5);
    pk.pack(std::string("offset"));
    pk.pack(10.125);
    pk.pack(std::string("coefs"));
    pk.pack(std::vector<double>{0.5, 1.25, 1e-3, 1e-7});
  }
  // The size is passed because packed data may hold zero bytes, which would end a C string early.
  return std::string(buffer.data(), buffer.size());
}

// Sorts the run times and takes the element at half the count: for 50 runs index 25, the upper of
// the two middle ones. Needs at least one run.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1023;
  const std::string content = parameter_file(records);
  // The process id keeps benchmarks running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("init_bench_" + std::to_string(::getpid()) + ".msgpack");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first init opens it.
  std::ofstream(path, std::ios::binary) << content;

  constexpr int kRuns = 50;
  // Each run builds and destroys its own session, so both are part of the measured time.
  const double init_ms = median_ms(kRuns, [&] {
    sorvanta_comm::SorvantaComms session;
    session.init(path.string());
  });
  // Decodes the string already in memory into a fresh list, so this time has no file access in it.
  const double decode_ms = median_ms(kRuns, [&] {
    std::int32_t version = 0;
    sorvanta_comm::ParameterList list;
    sorvanta_comm::decode_parameters(content, version, list);
  });
  std::printf("init from a file of %d records (%zu bytes): %.3f ms median of %d; "
              "decoding alone %.3f ms\n",
              records, content.size(), init_ms, kRuns, decode_ms);
  std::filesystem::remove(path);
  return 0;
}
