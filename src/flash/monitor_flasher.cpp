#include "flash/monitor_flasher.h"

#include <chrono>
#include <stdexcept>

#include "flash/flash.h"
#include "flash/flash_factory.h"
#include "flash/flasher.h"
#include "flash/samba.h"
#include "timing/deadline.h"

namespace sorvanta_comm {

MonitorFlasher::MonitorFlasher(ProgressCallback progress_callback)
    : samba(std::make_unique<Samba>()),
      flash_factory(std::make_unique<FlashFactory>()),
      progress_callback(std::move(progress_callback)) {}

// The Flasher refers to `flash`, and the controller to the client: release
// them in that order before the client closes its port.
MonitorFlasher::~MonitorFlasher() {
  flasher.reset();
  flash.reset();
  progress_callback = nullptr;
  flash_factory.reset();
  samba.reset();
}

// One body serves both a port name and a descriptor; the type of `target` selects the overload of
// Samba::connect.
template <typename Target>
void MonitorFlasher::connect_to(const Target& target, bool debug_trace) {
  // Whatever fails below, the object must not report itself connected to a
  // controller it no longer has (or one on a link that was just replaced).
  disconnect();
  debug = debug_trace;
  samba->setDebugTrace(debug_trace);
  // This is the fallback rate: the client tries 921600 baud first and uses 115200 only when that
  // handshake fails.
  samba->connect(target, 115200);
  // The signed cast keeps the bit pattern, and the factory call casts it back, so an ID with its
  // top bit set still matches.
  chip_id = static_cast<std::int32_t>(samba->chipId());
  flash = flash_factory->create(*samba, static_cast<std::uint32_t>(chip_id));
  if (!flash) throw std::runtime_error("Flash for chip ID is not supported");
  flasher = std::make_unique<Flasher>(*samba, flash, progress_callback);
  connected = true;
}

void MonitorFlasher::connect(const std::string& port, bool debug_trace) {
  connect_to(port, debug_trace);
}

void MonitorFlasher::connect(std::int32_t fd, bool debug_trace) { connect_to(fd, debug_trace); }

// Works in any state, also when nothing was connected. The Flasher goes before the controller it
// refers to; the client object stays, because connect_to uses it right afterwards.
void MonitorFlasher::disconnect() {
  connected = false;
  flasher.reset();
  flash.reset();
}

// The reference must not be kept across connect or disconnect, as both release this object's hold
// on the controller.
Flash& MonitorFlasher::controller() {
  require_connected();
  return *flash;
}

void MonitorFlasher::set_interrupt_check(InterruptCheck check) {
  samba->setInterruptCheck(std::move(check));
}

void MonitorFlasher::require_connected() const {
  if (!connected) throw std::runtime_error("Not connected to device");
}

// If the Flasher throws, the exception passes through and no time is returned; the other timed
// operations behave the same way.
float MonitorFlasher::erase() {
  require_connected();
  timer_start();
  flasher->erase();
  return timer_stop();
}

float MonitorFlasher::write(const std::string& path) {
  require_connected();
  timer_start();
  flasher->write(path);
  return timer_stop();
}

float MonitorFlasher::write(std::istream& image) {
  require_connected();
  timer_start();
  flasher->write(image);
  return timer_stop();
}

float MonitorFlasher::read(const std::string& path, std::uint32_t size) {
  require_connected();
  timer_start();
  flasher->read(path, size);
  return timer_stop();
}

float MonitorFlasher::read(std::ostream& out, std::uint32_t size) {
  require_connected();
  timer_start();
  flasher->read(out, size);
  return timer_stop();
}

float MonitorFlasher::read_blocks(std::ostream& out, std::uint32_t size) {
  require_connected();
  timer_start();
  flasher->readBlocks(out, size);
  return timer_stop();
}

bool MonitorFlasher::verify(const std::string& path) {
  require_connected();
  return flasher->verify(path);
}

bool MonitorFlasher::verify(std::istream& image) {
  require_connected();
  return flasher->verify(image);
}

void MonitorFlasher::reset() {
  require_connected();
  samba->reset();
}

std::string MonitorFlasher::info() {
  require_connected();
  return flasher->info(*samba);
}

void MonitorFlasher::set_boot_flash(bool enable) {
  require_connected();
  flash->setBootFlash(enable);
}

void MonitorFlasher::set_bod(bool enable) {
  require_connected();
  flash->setBod(enable);
}

void MonitorFlasher::set_bor(bool enable) {
  require_connected();
  flash->setBor(enable);
}

void MonitorFlasher::set_security() {
  require_connected();
  flash->setSecurity();
}

// Locking and unlocking share one Flasher call; the flag selects the direction.
void MonitorFlasher::lock(const std::string& regions) {
  require_connected();
  flasher->lock(regions, true);
}

void MonitorFlasher::unlock(const std::string& regions) {
  require_connected();
  flasher->lock(regions, false);
}

void MonitorFlasher::lock(std::span<const std::uint32_t> regions) {
  require_connected();
  flasher->lock(regions, true);
}

void MonitorFlasher::unlock(std::span<const std::uint32_t> regions) {
  require_connected();
  flasher->lock(regions, false);
}

namespace {
std::int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             sorvanta_comm::Deadline::Clock::now().time_since_epoch())
      .count();
}
}  // namespace

// There is a single start time, so a second start before the stop restarts the measurement.
void MonitorFlasher::timer_start() { start_time = now_microseconds(); }

float MonitorFlasher::timer_stop() {
  // Dividing as double keeps the fraction: 1500000 microseconds give 1.5 seconds.
  return static_cast<float>(static_cast<double>(now_microseconds() - start_time) / 1000000.0);
}

}  // namespace sorvanta_comm
