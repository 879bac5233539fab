// A raw pseudo-terminal for the protocol benchmarks: the master plays the sensor,
// the slave path is opened as the port under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (openpty(&master_, &own_slave_, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    for (int fd : {master_, own_slave_}) {
      termios tio{};
      tcgetattr(fd, &tio);
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }
  ~Pty() {
    ::close(master_);
    ::close(own_slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }

  // Writes all of `bytes` unless `stop` becomes true first.
  void write_all(const std::vector<std::uint8_t>& bytes, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }

 private:
  int master_ = -1;
  int own_slave_ = -1;
  std::string path_;
};

}  // namespace bench
