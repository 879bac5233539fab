// A pseudo-terminal pair for tests: the slave side is the "device" path the
// code under test opens; the test plays the sensor on the master side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class PtyPair {
 public:
  PtyPair();  // raw mode on both sides; keeps a slave descriptor of its own
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return slave_path_; }
  int master() const { return master_; }

  void write(const std::vector<std::uint8_t>& bytes);
  void write(const std::string& bytes);
  // Reads what the code under test wrote, waiting up to `timeout` for the
  // first byte and then briefly for more.
  std::vector<std::uint8_t> read_available(std::chrono::milliseconds timeout);
  // Reads until at least `count` bytes came (or `timeout` passed), then
  // briefly for more, so that stray extra bytes still show. The kernel hands
  // each write to the master on its own, and on a loaded machine the second
  // may come long after the first: a test that knows how much to expect
  // waits for all of it.
  std::vector<std::uint8_t> read_at_least(std::size_t count, std::chrono::milliseconds timeout);
  // Waits (up to `timeout`) until the code under test has read everything
  // written so far: the slave's input queue is empty. False on the timeout.
  bool wait_until_read(std::chrono::milliseconds timeout);
  // Closes the master: the device vanishes for the code under test.
  void vanish();

 private:
  int master_ = -1;
  int own_slave_ = -1;
  std::string slave_path_;
};

}  // namespace test_support
