/*
 * Lets a test play the far end of a serial line through a pseudo-terminal: it writes and reads on
 * the master while the code under test opens the slave by path. A second slave descriptor stays
 * open throughout, so the input queue can be inspected and the pair outlives a close by that code.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

// Raw mode turns off echo, line buffering and newline translation, so binary bytes cross the pair
// unchanged.
void make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {};
  if (openpty(&master_, &own_slave_, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  slave_path_ = name;
  make_raw(own_slave_);
  make_raw(master_);
}

PtyPair::~PtyPair() {
  vanish();
  if (own_slave_ >= 0) ::close(own_slave_);
}

// Loops because a write may be partial; after vanish() the descriptor is -1 and this throws.
void PtyPair::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "pty write");
    }
    done += static_cast<std::size_t>(n);
  }
}

bool PtyPair::wait_until_read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int queued = 0;
    // FIONREAD counts the bytes still unread in the slave's queue, whichever descriptor reads
    // them.
    if (ioctl(own_slave_, FIONREAD, &queued) == 0 && queued == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 1);
  }
}

void PtyPair::write(const std::string& bytes) {
  write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> PtyPair::read_available(std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  int wait_ms = static_cast<int>(timeout.count());
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) break;
    std::uint8_t chunk[4096];
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
    // Only the first byte gets the full timeout; afterwards 20 ms of silence ends the read.
    wait_ms = 20;
  }
  return out;
}

std::vector<std::uint8_t> PtyPair::read_at_least(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  std::vector<std::uint8_t> out;
  while (out.size() < count) {
    // Rounded up so that 0.4 ms left becomes a 1 ms wait instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return out;
    const auto more = read_available(left);
    if (more.empty()) return out;
    out.insert(out.end(), more.begin(), more.end());
  }
  const auto rest = read_available(std::chrono::milliseconds(20));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void PtyPair::vanish() {
  if (master_ >= 0) {
    ::close(master_);
    // Makes a second call, such as the destructor's, harmless: the number may by then belong to
    // another descriptor.
    master_ = -1;
  }
}

}  // namespace test_support
