// The flashing context: the SAM-BA client, the chip's flash controller and
// the Flasher that drives it. Everything but the bookkeeping operations
// refuses to run while not connected.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "flash/pause.h"

class Flash;
class FlashFactory;
class Flasher;
class Samba;

namespace sorvanta_comm {

class MonitorFlasher {
 public:
  using ProgressCallback = std::function<void(int, int)>;

  explicit MonitorFlasher(ProgressCallback progress_callback);
  ~MonitorFlasher();

  MonitorFlasher(const MonitorFlasher&) = delete;
  MonitorFlasher& operator=(const MonitorFlasher&) = delete;

  // A failed connect always leaves the object not connected.
  void connect(const std::string& port, bool debug);
  void connect(std::int32_t fd, bool debug);
  void disconnect();

  float erase();
  float write(const std::string& path);
  float write(std::istream& image);
  float read(const std::string& path, std::uint32_t size);
  float read(std::ostream& out, std::uint32_t size);
  // As read, in blocks of several pages: a fraction of the monitor commands.
  float read_blocks(std::ostream& out, std::uint32_t size);
  bool verify(const std::string& path);
  bool verify(std::istream& image);
  void reset();
  std::string info();

  void set_boot_flash(bool enable);
  void set_bod(bool enable);
  void set_bor(bool enable);
  void set_security();
  void lock(const std::string& regions);
  void unlock(const std::string& regions);
  // The regions by number; none means every region.
  void lock(std::span<const std::uint32_t> regions);
  void unlock(std::span<const std::uint32_t> regions);

  // The chip's controller, for callers that need its geometry and state.
  Flash& controller();
  Samba& client() { return *samba; }

  // Called between the steps of long work (pages, erase rows, the
  // handshake's pause); what it throws stops the work. Empty by default.
  void set_interrupt_check(InterruptCheck check);

  std::int32_t get_chip_id() const { return chip_id; }
  bool is_connected() const { return connected; }

  void timer_start();
  float timer_stop();

 private:
  template <typename Target>
  void connect_to(const Target& target, bool debug);
  void require_connected() const;

  std::unique_ptr<Samba> samba;
  std::unique_ptr<FlashFactory> flash_factory;
  std::shared_ptr<Flash> flash;
  std::unique_ptr<Flasher> flasher;
  ProgressCallback progress_callback;
  bool connected = false;
  bool debug = false;
  std::int32_t chip_id = 0;
  std::int64_t start_time = 0;
};

}  // namespace sorvanta_comm
