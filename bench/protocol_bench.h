// The protocol benchmarks' sensor: the tests' pseudo-terminal pair, its master
// made non-blocking so that a writer kept busy flat out can stop at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "support/pty_pair.h"

namespace bench {

class Pty : public test_support::PtyPair {
 public:
  Pty() { fcntl(master(), F_SETFL, fcntl(master(), F_GETFL) | O_NONBLOCK); }

  // Writes all of `bytes` unless `stop` becomes true first.
  void write_all(const std::vector<std::uint8_t>& bytes, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop) {
      const ssize_t n = ::write(master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{master(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
};

}  // namespace bench
