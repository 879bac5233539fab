// Cost of calibrating one sample through a session's translate, for
//   1023 taxel polynomial models (degree 3), 1023 lookup models (16 entries)
//   and 256 triaxial models (degree 3 per axis),
// with the heap allocations counted per sample.
//
//   translate_bench            generates the three calibrations itself
//   translate_bench DIR        uses DIR/{taxel_polyfit,taxel_lookup,triaxial}.msgpack
//                              and DIR/samples.f64 (samples of 1024 doubles)
// bench/translate_bench.py writes such a DIR and compares with NumPy.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <msgpack.hpp>

#include "session/sorvanta_comms.h"

namespace {

// Raised by the replaced operator new at the end of the file and read by measure() around each
// pass. It is constant-initialised, so allocations made by other static constructors before main
// can already count on it.
std::atomic<long> allocations{0};

// Raw doubles per sample. Taxel records use channels 0 to 1022; the 256 triaxial records use four
// each, so they reach 4 * 255 + 3 = 1023.
constexpr std::size_t kChannels = 1024;

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes the value that follows a "SensorParameters" key: the caller packs that key first and
// counts the pair once in its own map header.
void pack_common(Packer& pk, int type, const std::map<int, int>& in, const std::map<int, int>& out) {
  pk.pack_map(3);
  pk.pack(std::string("sensor_type"));
  pk.pack(type);
  pk.pack(std::string("input_map"));
  pk.pack(in);
  pk.pack(std::string("output_map"));
  pk.pack(out);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anyone opens it for reading.
void write_file(const std::filesystem::path& path, const msgpack::sbuffer& buffer) {
  std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

// The same shapes bench/translate_bench.py writes.
void generate(const std::filesystem::path& dir, std::size_t samples) {
  // A fixed seed repeats the same models and samples on each run with one standard library. All
  // files draw from this one generator, so adding or moving a draw changes every value after it.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto taxels = [&](int type, const char* name) {
    msgpack::sbuffer buffer;
    Packer pk(buffer);
    pk.pack_array(2);
    pk.pack(1);
    // msgpack headers state their length up front, so this count must equal the loop's, and the 5
    // below must equal the key/value pairs packed per record.
    pk.pack_array(1023);
    for (int i = 0; i < 1023; ++i) {
      pk.pack_map(5);
      pk.pack(std::string("SensorParameters"));
      pack_common(pk, type, {{i, 0}}, {{0, i}});
      // Only polynomial records draw a lower bound; lookup records get 0 and leave the generator
      // untouched.
      const double lower = type == 1 ? 50 * unit(rng) : 0.0;
      pk.pack(std::string("lower"));
      pk.pack(lower);
      pk.pack(std::string("upper"));
      pk.pack(4000.0 + 100 * unit(rng));
      pk.pack(std::string("offset"));
      pk.pack(100 * unit(rng));
      std::vector<double> values;
      if (type == 1) {
        // Four coefficients make degree 3. A braced list is evaluated left to right, so the order
        // of the draws is fixed.
        values = {unit(rng), 1 + unit(rng), 1e-3 * unit(rng), 1e-7 * unit(rng)};
        pk.pack(std::string("coefs"));
      } else {
        // Entry k lies between k * k and twice that, so the table rises overall but not at every
        // step: entry 3 can reach 18 while entry 4 may start at 16.
        for (int k = 0; k < 16; ++k) values.push_back(k * k * (1 + unit(rng)));
        pk.pack(std::string("lut"));
      }
      pk.pack(values);
    }
    write_file(dir / name, buffer);
  };
  taxels(1, "taxel_polyfit.msgpack");
  taxels(2, "taxel_lookup.msgpack");

  msgpack::sbuffer buffer;
  Packer pk(buffer);
  pk.pack_array(2);
  pk.pack(1);
  pk.pack_array(256);
  for (int s = 0; s < 256; ++s) {
    pk.pack_map(7);
    pk.pack(std::string("SensorParameters"));
    // Four raw channels in, three axes out. Record 2 takes channels 8 to 11 and fills outputs 6 to
    // 8; the last record ends at output 767.
    pack_common(pk, 0, {{4 * s, 0}, {4 * s + 1, 1}, {4 * s + 2, 2}, {4 * s + 3, 3}},
                {{0, 3 * s}, {1, 3 * s + 1}, {2, 3 * s + 2}});
    const auto four = [&](double scale) {
      return std::vector<double>{scale * unit(rng), scale * unit(rng), scale * unit(rng),
                                 scale * unit(rng)};
    };
    for (const char* key : {"lower", "upper", "offset"}) {
      pk.pack(std::string(key));
      pk.pack(four(std::string(key) == "upper" ? 5000 : 50));
    }
    for (const char* key : {"coefs_x", "coefs_y", "coefs_z"}) {
      pk.pack(std::string(key));
      pk.pack(std::vector<double>{unit(rng), 1 + unit(rng), 1e-3 * unit(rng), 1e-7 * unit(rng)});
    }
  }
  write_file(dir / "triaxial.msgpack", buffer);

  std::vector<double> raw(samples * kChannels);
  // Raw values stay below 4000, the smallest upper bound a taxel record can get.
  for (auto& v : raw) v = 4000 * unit(rng);
  // Plain doubles in native byte order with no header, as load_samples() expects: 1000 samples
  // take 8,192,000 bytes.
  std::ofstream(dir / "samples.f64", std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()),
             static_cast<std::streamsize>(raw.size() * sizeof(double)));
}

// Opening at the end makes tellg() the file size; the seek back to 0 must come before the read.
std::vector<std::vector<double>> load_samples(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(file.tellg());
  std::vector<double> flat(bytes / sizeof(double));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(double)));
  std::vector<std::vector<double>> samples;
  // Only whole samples are kept: 2500 doubles give two samples and drop the last 452. Fewer than
  // 1024 give an empty list, which main rejects.
  for (std::size_t i = 0; i + kChannels <= flat.size(); i += kChannels) {
    samples.emplace_back(flat.begin() + static_cast<long>(i), flat.begin() + static_cast<long>(i + kChannels));
  }
  return samples;
}

// Times one calibration file in a fresh session. It needs at least one sample and a non-empty
// output, and `count` only scales the per-model figure, so it must match the records in the file.
void measure(const char* label, const char* models, int count, const std::filesystem::path& params,
             const std::vector<std::vector<double>>& samples) {
  sorvanta_comm::SorvantaComms session;
  session.init(params.string());
  std::vector<double> out;
  session.translate(samples[0], out);  // sizes `out` once
  // Using a value from each result keeps the compiler from discarding the work, and printing the
  // sum lets two runs over the same data be compared.
  double checksum = 0.0;
  double best_ns = 1e300;
  long allocated = 0;
  for (int pass = 0; pass < 5; ++pass) {
    // The counter covers the whole process, so nothing but the translate loop should allocate
    // between this load and the one after the pass.
    const long before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& raw : samples) {
      session.translate(raw, out);
      checksum += out[out.size() / 2];
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    allocated += allocations.load() - before;
    // The fastest pass is reported because interruptions can only add time. Allocations are summed
    // over all passes instead, so one that happens in a single pass still shows.
    best_ns = std::min(best_ns, ns / static_cast<double>(samples.size()));
  }
  // The 5.0 below repeats the number of passes and must change with it. A best time of 1,023,000
  // ns over 1023 models prints as 1023 us per sample and 1000 ns per model.
  std::printf("%-14s %-22s %9.2f us per sample  %6.1f ns per model  allocations per sample %.3f  (checksum %.6g)\n",
              label, models, best_ns / 1e3, best_ns / count,
              static_cast<double>(allocated) / (5.0 * static_cast<double>(samples.size())), checksum);
}

}  // namespace

// Replaces the global operator for the whole program, library code included; the default array and
// nothrow forms forward here and are counted too. Relaxed order is enough for a plain count. A
// size of 0 becomes 1 because malloc(0) may return null, which would be taken for exhaustion.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::filesystem::path made;
  if (argc > 1) {
    dir = argv[1];
  } else {
    // The process id keeps benchmarks running at the same time out of each other's directory.
    made = std::filesystem::temp_directory_path() / ("translate_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    generate(made, 1000);
    dir = made;
  }
  const auto samples = load_samples(dir / "samples.f64");
  // measure() reads samples[0] without checking, so an empty list must stop here.
  if (samples.empty()) {
    std::cerr << "no samples in " << (dir / "samples.f64") << "\n";
    return 1;
  }
  std::printf("translate over %zu samples of %zu raw values (best of 5 passes)\n", samples.size(), kChannels);
  measure("taxel_polyfit", "1023 models, degree 3", 1023, dir / "taxel_polyfit.msgpack", samples);
  measure("taxel_lookup", "1023 models, 16 entries", 1023, dir / "taxel_lookup.msgpack", samples);
  measure("triaxial", "256 models, degree 3", 256, dir / "triaxial.msgpack", samples);
  // `made` is set only when this run generated the data, so a directory named on the command line
  // is never deleted.
  if (!made.empty()) std::filesystem::remove_all(made);
  return 0;
}
