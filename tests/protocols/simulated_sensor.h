// A sensor on the master side of a pty, run by a native thread: it streams a
// fixed sample frame every few milliseconds and answers each register request
// as its responder says (bytes, after a delay, then an optional silence).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "port_fixture.h"
#include "protocols/protocol.h"

namespace protocol_tests {

enum class Wire { text, binary };

struct Reply {
  Bytes bytes;
  std::chrono::milliseconds delay{0};
  // Silence after the reply, so that a reply cut short is seen as cut by the
  // host's read deadline rather than completed by the next sample frame.
  std::chrono::milliseconds quiet_after{0};
};

// Returns the reply to one request, or nothing for silence.
using Responder = std::function<std::optional<Reply>(const Bytes& request)>;

// The streamed sample: 1, 2, 3.
const std::vector<double>& streamed_sample();

class SimulatedSensor {
 public:
  SimulatedSensor(test_support::PtyPair& pty, Wire wire, Responder responder);
  ~SimulatedSensor();
  SimulatedSensor(const SimulatedSensor&) = delete;
  SimulatedSensor& operator=(const SimulatedSensor&) = delete;

  // Every complete request received so far, in order.
  std::vector<Bytes> requests() const;
  // Every byte received so far.
  Bytes received() const;
  // Replies written to the port so far.
  int replies_sent() const { return replies_sent_; }

 private:
  void run();
  // Cuts complete requests off the front of pending_.
  std::vector<Bytes> take_requests();

  test_support::PtyPair& pty_;
  const Wire wire_;
  const Responder responder_;
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  Bytes received_;
  Bytes pending_;  // sensor thread only
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_sent_{0};
  std::thread thread_;
};

// Plays the session's reader thread: calls read over and over and checks
// every sample it decodes against the streamed one.
class Reader {
 public:
  Reader(sorvanta_comm::Protocol& protocol, sorvanta_comm::SerialHolder& serial);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int samples() const { return samples_.load(); }
  int wrong_samples() const { return wrong_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> samples_{0};
  std::atomic<int> wrong_{0};
  std::thread thread_;
};

}  // namespace protocol_tests
