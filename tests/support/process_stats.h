// Descriptor and thread counts of this process, for leak checks.
#pragma once

#include <cstddef>
#include <filesystem>

namespace test_support {

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
inline std::size_t live_threads() { return count_entries("/proc/self/task"); }

}  // namespace test_support
