// The facts of the sensor's wire protocols and of a stream connection, each
// stated once: the session, the capture, the parameter setup and (through
// the capture module's constants) the Python tools take them from here.
#pragma once

#include <cstdint>

#include "serial/serial.h"

namespace sorvanta_comm::protocol {

// Versions 0..4; 0 and 3 send text lines, 1, 2 and 4 binary frames; 3 and 4
// have register access.
inline constexpr int kFirstVersion = 0;
inline constexpr int kLastVersion = 4;
constexpr bool valid_version(int version) { return version >= kFirstVersion && version <= kLastVersion; }
constexpr bool is_text(int version) { return version == 0 || version == 3; }
constexpr bool has_registers(int version) { return version == 3 || version == 4; }

// What an empty init text ("") selects.
inline constexpr int kDefaultVersion = 1;

// Values of a binary sample frame: 1 to kMaxValues.
inline constexpr std::uint16_t kMaxValues = 1023;

// The line speed a sensor port is opened at.
inline constexpr std::uint32_t kBaudrate = 115200;

// Each part of a unit (a binary header, count word, the values, a reply
// field) must arrive within this long of its own start, or what the part got
// is dropped and the stream is re-entered at the next two bytes. The
// session's port reads wait this long; a reader fed from a drain applies it
// with PartClock (part_deadline.h).
inline constexpr std::uint32_t kPartDeadlineMs = 100;

// The port deadlines of a stream connection: no inter-byte limit, the part
// deadline for reads, as long for writes.
constexpr serial::Timeout stream_port_timeout() {
  return serial::Timeout{serial::Timeout::max(), kPartDeadlineMs, 0, kPartDeadlineMs, 0};
}

// Taring: the first fresh sample within kZeroFirstWaitMs, then kZeroSamples
// samples, each within kZeroNextWaitMs of the one before.
inline constexpr int kZeroSamples = 20;
inline constexpr std::int64_t kZeroFirstWaitMs = 500;
inline constexpr std::int64_t kZeroNextWaitMs = 50;

// Error texts that more than one caller raises.
inline constexpr const char* kZeroFailed = "Could not zero the sensor";
inline constexpr const char* kPortNotOpen = "Serial port is not open";
inline constexpr const char* kTimeoutNotPositive = "Timeout must be greater than 0 ms";
inline constexpr const char* kReadTimeout = "Register read timeout";
inline constexpr const char* kWriteTimeout = "Register write timeout";
inline constexpr const char* kReadError = "Register read error: ";
inline constexpr const char* kWriteError = "Register write error: ";
inline constexpr const char* kInvalidVersion = "Invalid protocol version in sensor parameters";

}  // namespace sorvanta_comm::protocol
