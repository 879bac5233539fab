// A board held in its boot monitor for inspection and service: its chip and
// lock state, reading the flash back, verifying an image without writing,
// writing, erasing, lock regions, security and option bits, and the reset
// that starts its firmware. Built on the flashing core (MonitorFlasher and
// the chip's controller), whose errors and messages it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash/chip_table.h"
#include "flash/pause.h"

namespace sorvanta_comm {

class MonitorFlasher;

struct BoardInfo {
  std::string chip;
  std::uint32_t chip_id = 0;
  std::uint32_t flash_base = 0;  // first byte of the flash device
  std::uint32_t flash_size = 0;  // bytes of the whole device, boot loader included
  std::uint32_t page_size = 0;
  std::uint32_t pages = 0;      // usable pages, from app_start
  std::uint32_t app_start = 0;  // first byte behind the boot loader
  std::uint32_t lock_regions = 0;
  std::vector<std::uint32_t> locked;
  bool security = false;
  // Empty where the chip has no such setting.
  std::optional<bool> bod;
  std::optional<bool> bor;
  std::optional<bool> boot_flash;
  // Settings that live in a register rather than in non-volatile bits: they
  // hold only until the next reset.
  std::vector<std::string> lost_on_reset;
};

class Board {
 public:
  using Progress = std::function<void(int, int)>;

  // Resets a board running its application into the boot monitor (the
  // 1200-baud touch, as the flash tool does) and connects to the monitor.
  // `check` runs between the steps of every long operation of this object
  // and during the pauses; what it throws ends that operation.
  Board(const std::string& port, InterruptCheck check);
  Board(std::int32_t fd, InterruptCheck check);
  ~Board();

  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  BoardInfo info();
  // Usable flash from app_start: all of it by default.
  std::vector<std::uint8_t> read(std::optional<std::uint64_t> size, const Progress& progress);
  // Compares without writing.
  bool verify(const std::vector<std::uint8_t>& image, const Progress& progress);
  // Erase, write and verify, as the flash tool does; the chip is not reset.
  void write(const std::vector<std::uint8_t>& image, const Progress& progress);
  void erase();
  // No regions: every region. All indices are checked before any changes.
  void lock(const std::optional<std::vector<std::uint32_t>>& regions);
  void unlock(const std::optional<std::vector<std::uint32_t>>& regions);
  void set_security();
  void set_bod(bool enable);
  void set_bor(bool enable);
  void set_boot_flash(bool enable);
  // Whether the monitor client can start this chip's firmware; the others
  // start it only when power-cycled.
  bool can_reset();
  // Starts the firmware. The board leaves its monitor, so every later
  // operation of this object fails with "Not connected to device".
  void reset();
  // Releases the port; later operations fail with "Not connected to device".
  void close();

  bool is_open() const;
  // Whether the last operation that changed the flash was an erase, which
  // leaves nothing to start.
  bool erased() const { return erased_; }

 private:
  MonitorFlasher& connected();
  void set_lock(const std::optional<std::vector<std::uint32_t>>& regions, bool enable);
  // The connected chip's row of the chip table.
  const ChipRow& chip();
  // Refuses a setting the chip lacks, naming the chip.
  void require(ChipCapability capability, const char* setting);

  Progress progress_;  // the current operation's, forwarded by the flasher
  std::unique_ptr<MonitorFlasher> flasher_;
  bool erased_ = false;
};

}  // namespace sorvanta_comm
