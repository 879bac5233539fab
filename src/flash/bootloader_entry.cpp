#include <chrono>
#include <exception>
#include <stdexcept>

#include "flash/flash_tool.h"
#include "flash/pause.h"
#include "serial/serial.h"

namespace sorvanta_comm {

namespace {

constexpr serial::Timeout kTouchTimeout{0xFFFFFFFFu, 1000, 0, 1000, 0};

// One open and close at 1200 baud; the board's application takes this as
// its request to restart into the boot monitor. The pause gives a board
// that resets the time to come back under the same name.
void touch_at_1200(const std::string& port, const InterruptCheck& check) {
  serial::Serial link(port, 1200, kTouchTimeout, serial::eightbits, serial::parity_none,
                      serial::stopbits_one, serial::flowcontrol_none);
  link.close();
  pause_for(std::chrono::seconds(1), check);
}

// The interruption is the caller's, never a port that could not be opened.
struct Interrupted {
  std::exception_ptr error;
};

InterruptCheck marking(const InterruptCheck& check) {
  if (!check) return {};
  return [&check] {
    try {
      check();
    } catch (...) {
      throw Interrupted{std::current_exception()};
    }
  };
}

}  // namespace

void enter_bootloader(const std::string& port, const InterruptCheck& check) {
  // An empty name would open nothing and fail only in the handshake.
  if (port.empty()) throw std::runtime_error(serial::cannot_open_message(port));
  const InterruptCheck marked = marking(check);
  try {
    touch_at_1200(port, marked);
  } catch (const Interrupted& interrupted) {
    std::rethrow_exception(interrupted.error);
  } catch (const std::exception&) {
    // The port may already be gone because the board is resetting.
  }
  try {
    touch_at_1200(port, marked);
  } catch (const Interrupted& interrupted) {
    std::rethrow_exception(interrupted.error);
  } catch (const std::exception& e) {
    throw std::runtime_error(serial::cannot_open_message(port, e));
  }
}

void enter_bootloader(std::int32_t fd, const InterruptCheck& check) {
  serial::Serial link(fd, 1200, kTouchTimeout);
  pause_for(std::chrono::milliseconds(100), check);
  link.setDTR(false);
  pause_for(std::chrono::milliseconds(600), check);
  link.close();
  pause_for(std::chrono::milliseconds(500), check);
}

}  // namespace sorvanta_comm
