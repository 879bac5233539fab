#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "flash/flash_tool.h"
#include "serial/serial.h"

namespace sorvanta_comm {

namespace {

constexpr serial::Timeout kTouchTimeout{0xFFFFFFFFu, 1000, 0, 1000, 0};

// One open and close at 1200 baud; the board's application takes this as
// its request to restart into the boot monitor. The pause gives a board
// that resets the time to come back under the same name.
void touch_at_1200(const std::string& port) {
  serial::Serial link(port, 1200, kTouchTimeout, serial::eightbits, serial::parity_none,
                      serial::stopbits_one, serial::flowcontrol_none);
  link.close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void enter_bootloader(const std::string& port) {
  try {
    touch_at_1200(port);
  } catch (const std::exception&) {
    // The port may already be gone because the board is resetting.
  }
  try {
    touch_at_1200(port);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot open serial port: " + port);
  }
}

void enter_bootloader(std::int32_t fd) {
  serial::Serial link(fd, 1200, kTouchTimeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.setDTR(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  link.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace sorvanta_comm
