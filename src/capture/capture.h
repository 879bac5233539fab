// Lossless capture of a sensor's stream. A reader thread per capture drains
// the port in large chunks, decodes every frame from memory, calibrates it
// with the models of the parameter file and stores it, numbered and time
// stamped, in a bounded ring. Any number of readers take the frames from the
// ring at their own pace, each with its own position and drop count; the
// capture itself is one of them. Register calls and taring run while it
// captures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/frame_ring.h"
#include "timing/interrupt.h"

namespace serial {
class Serial;
}

namespace sorvanta_comm {

struct SensorSetup;

// The one error of a closed capture or reader.
class CaptureClosed : public std::invalid_argument {
 public:
  CaptureClosed() : std::invalid_argument("capture is closed") {}
};

struct CaptureOptions {
  // 10 s of 1000 frames/s: about 100 MB with 1023 values and 1023 outputs.
  static constexpr std::size_t kDefaultCapacity = 10000;
  std::size_t capacity = kDefaultCapacity;
  std::chrono::nanoseconds latency = std::chrono::milliseconds(2);
  // Unix time minus CLOCK_MONOTONIC (seconds) for the frames' host_time;
  // none: measured when the capture starts. Captures given one offset share
  // one Unix clock.
  std::optional<double> clock_offset;
  // After an unplug, wait for the device to come back (found as
  // DeviceLocator says) and go on capturing, instead of ending; give up after
  // reconnect_timeout (none: wait until closed). Device paths only.
  bool reconnect = false;
  std::optional<std::chrono::nanoseconds> reconnect_timeout;
  // Where the device is looked for (tests lay out trees of their own).
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
};

// Something that happened to the capture's device, in order.
struct CaptureEvent {
  enum class Kind { kUnplugged, kReconnected };
  Kind kind = Kind::kUnplugged;
  std::string text;        // a line for a person
  std::string reason;      // of an unplug: the port's error
  std::string port;        // the device path (after a reconnection: where it was found)
  double host_time = 0.0;  // when, as the frames' times
  double mono_time = 0.0;
  std::uint64_t seq = 0;   // the number of the next frame captured
};

struct CaptureStats {
  std::uint64_t frames = 0;     // frames captured (each has a number)
  std::uint64_t dropped = 0;    // frames this reader lost to a full ring
  std::uint64_t malformed = 0;  // units discarded and bytes skipped by the decoder
  std::uint64_t empty = 0;      // frames without values
  std::uint64_t bytes = 0;      // bytes read from the port
};

class CaptureCore;
struct ReaderSlot;

// Every wait below runs its interrupt check (timing/interrupt.h) at least
// every kInterruptInterval with no lock held; what it throws leaves the call.
class CaptureReader {
 public:
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Frames waiting for this reader, of one width, at most max_frames (>= 1);
  // waits up to `timeout` (none: no limit) for the first when none is
  // waiting. Throws CaptureClosed when called on a closed reader; a wait ended
  // by close() returns what is left. After a port failure: the frames
  // captured before it, then the failure once (runtime error), then closed.
  void read(std::optional<std::chrono::nanoseconds> timeout, std::size_t max_frames,
            FrameBatch& out, const InterruptCheck& interrupt);
  CaptureStats stats() const;
  // Readable while frames or an event wait for this reader, or it has ended
  // (for poll).
  int fileno() const;
  // True when a read would not wait: frames or an event (Capture::events)
  // are waiting, or the reader ended. A read returns at once for an event
  // (with the frames waiting, possibly none) and counts it as seen.
  bool ready() const;
  bool closed() const;
  void close();

 private:
  friend class Capture;
  CaptureReader(std::shared_ptr<CaptureCore> core, std::uint64_t position);
  std::shared_ptr<CaptureCore> core_;
  std::unique_ptr<ReaderSlot> slot_;
};

class Capture {
 public:
  // Opens a terminal device by path, or a USB CDC-ACM device behind a usbfs
  // descriptor (which stays the caller's). `params` as the session's init:
  // "" (protocol 1), a protocol number "0".."4", or a parameter file.
  Capture(const std::string& port, const std::string& params, CaptureOptions options = {});
  Capture(int fd, const std::string& params, CaptureOptions options = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The capture's own reader.
  CaptureReader& own_reader() { return *own_; }
  // Another reader; it starts where the capture's own reader stands.
  std::unique_ptr<CaptureReader> reader();

  // Stops capturing and releases the port; every reader ends, and so does a
  // waiting register call (with CaptureClosed). Idempotent, and safe from
  // any number of threads at once: each returns once the capture is closed.
  void close();
  bool closed() const;

  // Events so far (unplugged, reconnected), in order.
  std::vector<CaptureEvent> events() const;

  const std::string& port_name() const { return port_name_; }
  int port_fd() const { return port_fd_; }  // -1 for a device path
  int protocol() const;
  bool text() const;
  std::size_t channels() const;  // width of the latest frame, 0 before any
  std::size_t outputs() const;
  bool calibrated() const;  // a parameter file gives calibrated values
  const std::optional<std::string>& parameter_file() const { return parameter_file_; }
  // Unix time minus CLOCK_MONOTONIC (seconds): host_time = mono_time + this.
  double clock_offset() const;

  // Register access on protocols 3 and 4, as the session's (timeouts in
  // milliseconds, > 0).
  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     std::int64_t timeout_ms, const InterruptCheck& interrupt = {});
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, std::int64_t timeout_ms,
                      const InterruptCheck& interrupt = {});
  // Tares from the next 20 captured frames (the first within 500 ms, each
  // next within 50 ms) without taking them from any reader.
  void zero(const std::vector<std::int32_t>& taxel_ids, const InterruptCheck& interrupt);

 private:
  class Engine;
  void start(SensorSetup setup, std::shared_ptr<serial::Serial> serial, CaptureOptions options);
  // The port for a register call, after the checks every such call makes.
  std::shared_ptr<serial::Serial> register_port(bool reading);

  std::string port_name_;
  int port_fd_ = -1;
  int protocol_ = 1;
  std::size_t outputs_ = 0;
  std::mutex zero_mutex_;   // one tare at a time
  std::mutex close_mutex_;  // one close at a time
  std::optional<std::string> parameter_file_;
  std::shared_ptr<CaptureCore> core_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CaptureReader> own_;
};

}  // namespace sorvanta_comm
