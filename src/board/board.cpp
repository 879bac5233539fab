/*
 * Runs flash operations on a board through its boot monitor. Construction switches the board to
 * its bootloader and connects a flasher, which the object then owns until close() or a successful
 * reset(). Operations fetch that flasher through connected(), so after a close they throw instead
 * of touching a dead connection. Reads, verifies and writes lend their caller's progress callable
 * to progress_ for the length of the call, while settings that only some chips have are first
 * checked against the chip table.
 */
#include "board/board.h"

#include <sstream>
#include <stdexcept>

#include "flash/chip_table.h"
#include "flash/file_error.h"
#include "flash/flash.h"
#include "flash/flash_errors.h"
#include "flash/flash_tool.h"
#include "flash/monitor_flasher.h"

namespace sorvanta_comm {

namespace {

// One template serves both constructors, for a port name and for a descriptor. The interrupt check
// is installed before connect(), so it is already in place while the connection is made. If a step
// throws, the unique_ptr frees the flasher and no Board comes into being.
template <typename Target>
std::unique_ptr<MonitorFlasher> open_board(const Target& target, const InterruptCheck& check,
                                           MonitorFlasher::ProgressCallback progress) {
  enter_bootloader(target, check);
  auto flasher = std::make_unique<MonitorFlasher>(std::move(progress));
  flasher->set_interrupt_check(check);
  flasher->connect(target, false);
  return flasher;
}

// Restores the object's progress callable however the operation ends.
class ProgressScope {
 public:
  // Takes the slot by reference and clears it at the end, without bringing back an earlier value,
  // so two scopes on one slot must not overlap.
  ProgressScope(Board::Progress& slot, const Board::Progress& progress) : slot_(slot) {
    slot_ = progress;
  }
  ~ProgressScope() { slot_ = nullptr; }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  Board::Progress& slot_;
};

}  // namespace

// The callback is handed over once but looks up progress_ at each call, which lets every operation
// bring its own receiver. It captures this, so the object must stay at its address while the
// flasher lives.
Board::Board(const std::string& port, InterruptCheck check)
    : flasher_(open_board(port, check, [this](int done, int total) {
        if (progress_) progress_(done, total);
      })) {}

Board::Board(std::int32_t fd, InterruptCheck check)
    : flasher_(open_board(fd, check, [this](int done, int total) {
        if (progress_) progress_(done, total);
      })) {}

Board::~Board() = default;

bool Board::is_open() const { return flasher_ && flasher_->is_connected(); }

MonitorFlasher& Board::connected() {
  if (!is_open()) throw std::runtime_error("Not connected to device");
  return *flasher_;
}

const ChipRow& Board::chip() {
  // Connected: the chip has a row.
  return *findChip(static_cast<std::uint32_t>(connected().get_chip_id()));
}

BoardInfo Board::info() {
  MonitorFlasher& flasher = connected();
  Flash& flash = flasher.controller();
  const ChipRow& row = chip();
  const auto chip_id = static_cast<std::uint32_t>(flasher.get_chip_id());
  BoardInfo info;
  info.chip = flash.name();
  info.chip_id = chip_id;
  info.flash_base = row.flashBase();
  info.flash_size = row.flashBytes();
  info.page_size = flash.pageSize();
  info.pages = flash.numPages();
  info.app_start = flash.address();
  info.lock_regions = flash.lockRegions();
  for (std::uint32_t region = 0; region < info.lock_regions; ++region)
    if (flash.getLockRegion(region)) info.locked.push_back(region);
  info.security = flash.getSecurity();
  // The controller is asked for these settings only if the chip's row lists them; otherwise the
  // fields keep their defaults.
  if (row.has(kBrownOut)) {
    info.bod = flash.getBod();
    info.bor = flash.getBor();
  }
  if (row.has(kBootFlashBit)) info.boot_flash = flash.getBootFlash();
  if (row.has(kBrownOutLostOnReset)) info.lost_on_reset = {"bod", "bor"};
  return info;
}

std::vector<std::uint8_t> Board::read(std::optional<std::uint64_t> size, const Progress& progress) {
  MonitorFlasher& flasher = connected();
  Flash& flash = flasher.controller();
  // Widening the page count first makes the product 64-bit. With 512 pages of 256 bytes, usable is
  // 131072: no size given reads all of it, and 131073 throws.
  const std::uint64_t usable = std::uint64_t{flash.numPages()} * flash.pageSize();
  const std::uint64_t bytes = size.value_or(usable);
  // Returns before the progress scope opens, so an empty read reports nothing.
  if (bytes == 0) return {};
  if (bytes > usable)
    throw std::runtime_error(std::string(FileSizeError().what()) + " (read of " +
                             std::to_string(bytes) + " bytes, usable flash of " +
                             std::to_string(usable) + " bytes)");
  const ProgressScope scope(progress_, progress);
  std::ostringstream out(std::ios::binary);
  flasher.read_blocks(out, static_cast<std::uint32_t>(bytes));
  const std::string data = std::move(out).str();
  return {data.begin(), data.end()};
}

bool Board::verify(const std::vector<std::uint8_t>& image, const Progress& progress) {
  MonitorFlasher& flasher = connected();
  check_image_size(flasher, image.size());
  const ProgressScope scope(progress_, progress);
  std::istringstream stream(std::string(image.begin(), image.end()), std::ios::binary);
  return flasher.verify(stream);
}

void Board::write(const std::vector<std::uint8_t>& image, const Progress& progress) {
  MonitorFlasher& flasher = connected();
  const ProgressScope scope(progress_, progress);
  check_image_size(flasher, image.size());  // a refused image leaves the firmware as it was
  erased_ = true;  // until the image is in: a failed write leaves nothing to start
  write_image(flasher, image);
  erased_ = false;
}

void Board::erase() {
  connected().erase();
  erased_ = true;
}

void Board::set_lock(const std::optional<std::vector<std::uint32_t>>& regions, bool enable) {
  MonitorFlasher& flasher = connected();
  const std::vector<std::uint32_t> every;
  // No list at all reaches the flasher as an empty vector, meaning every region. An explicitly
  // empty list must therefore return here, or it would change all regions instead of none.
  if (regions) {
    if (regions->empty()) return;
    // A bad index fails before any region changes.
    const std::uint32_t count = flasher.controller().lockRegions();
    // With 16 regions, {3, 16} throws at 16 while region 3 is still untouched.
    for (const std::uint32_t region : *regions)
      if (region >= count) throw FlashRegionError();
  }
  const std::vector<std::uint32_t>& list = regions ? *regions : every;
  enable ? flasher.lock(list) : flasher.unlock(list);
}

void Board::lock(const std::optional<std::vector<std::uint32_t>>& regions) {
  set_lock(regions, true);
}

void Board::unlock(const std::optional<std::vector<std::uint32_t>>& regions) {
  set_lock(regions, false);
}

void Board::set_security() { connected().set_security(); }

// The chip table says which settings a chip has; its controller may claim
// more (the NVM controller's boot-flash bit is always set and cannot change).
void Board::require(ChipCapability capability, const char* setting) {
  if (!chip().has(capability))
    throw std::runtime_error(std::string(setting) + " cannot be set on the " +
                             connected().controller().name());
}

void Board::set_bod(bool enable) {
  require(kBrownOut, "Brown-out detection");
  connected().set_bod(enable);
}

void Board::set_bor(bool enable) {
  require(kBrownOut, "Brown-out reset");
  connected().set_bor(enable);
}

void Board::set_boot_flash(bool enable) {
  require(kBootFlashBit, "Boot from flash");
  connected().set_boot_flash(enable);
}

bool Board::can_reset() {
  return chipReset(static_cast<std::uint32_t>(connected().get_chip_id())) != ChipReset::none;
}

void Board::reset() {
  MonitorFlasher& flasher = connected();
  if (!can_reset())
    throw std::runtime_error("The " + flasher.controller().name() +
                             " cannot be started from its boot monitor: power-cycle the board");
  flasher.reset();
  // Must come last: it destroys the flasher that the local reference points to. Further operations
  // need a new Board.
  close();
}

// Resets the smart pointer, not the chip; a repeated call does nothing.
void Board::close() { flasher_.reset(); }

}  // namespace sorvanta_comm
