// A flash controller kept in host memory that records what the flash
// operations ask of it. It behaves like the target where that matters: a
// load fills the current page buffer only as far as the data goes, pages
// are programmed from the whole buffer, and the buffers alternate per page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flash/flash.h"
#include "flash/samba.h"

namespace flasher_support {

// Tests read the public fields directly: the lists keep calls in the order they came, while memory
// and locked hold the resulting state.
class RecordingFlash : public Flash {
 public:
  // Memory starts as erased flash, 0xFF, and both 4096-byte buffers as 0xEE, so a byte that no
  // load supplied stands out once it is programmed.
  RecordingFlash(Samba& samba, std::uint32_t pages, std::uint32_t page_size = 64,
                 std::uint32_t lock_regions = 16)
      : Flash(samba, "RECORDER", 0x2000, pages, page_size, 1, lock_regions, 0x20004000,
              0x20008000),
        memory(std::size_t{pages} * page_size, 0xFF),
        ram{std::vector<std::uint8_t>(4096, 0xEE), std::vector<std::uint8_t>(4096, 0xEE)} {}

  std::vector<std::uint8_t> memory;
  std::vector<std::uint16_t> loads;
  std::vector<std::uint32_t> pagesWritten;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> buffersWritten;
  std::vector<std::pair<std::uint32_t, bool>> lockCalls;
  std::set<std::uint32_t> locked;
  int eraseAllCalls = 0;
  std::vector<bool> eraseAutoCalls;

  void eraseAll() override {
    ++eraseAllCalls;
    std::fill(memory.begin(), memory.end(), 0xFF);
  }
  void eraseAuto(bool enable) override { eraseAutoCalls.push_back(enable); }
  bool isLocked() override { return !locked.empty(); }
  // Regions count from zero: with the default 16 regions, 15 is the last one accepted and 16
  // throws.
  bool getLockRegion(std::uint32_t region) override {
    if (region >= lockRegionCount) throw FlashRegionError();
    return locked.count(region) != 0;
  }
  // The range check comes first, so a refused region leaves no trace in lockCalls or locked.
  // Repeated calls are all listed in lockCalls but change the set only once.
  void setLockRegion(std::uint32_t region, bool enable) override {
    if (region >= lockRegionCount) throw FlashRegionError();
    lockCalls.emplace_back(region, enable);
    if (enable)
      locked.insert(region);
    else
      locked.erase(region);
  }
  // The option bits are fixed answers and their setters do nothing, which keeps the info text
  // predictable.
  bool getSecurity() override { return false; }
  void setSecurity() override {}
  bool getBod() override { return true; }
  void setBod(bool) override {}
  bool canBod() override { return true; }
  bool getBor() override { return false; }
  void setBor(bool) override {}
  bool canBor() override { return true; }
  bool getBootFlash() override { return true; }
  void setBootFlash(bool) override {}
  bool canBootFlash() override { return false; }

  // At most 4096 bytes fit. Bytes past size keep what an earlier load left there.
  void loadBuffer(const std::uint8_t* data, std::uint16_t size) override {
    loads.push_back(size);
    std::copy(data, data + size, current().begin());
  }
  // A whole page is copied even after a short load: page 3 of a 200-byte image gets 8 new bytes at
  // offset 192 and 56 leftover ones. The copy must precede the flip, or it would take the other
  // buffer.
  void writePage(std::uint32_t page) override {
    if (page >= pageCount) throw FlashPageError();
    pagesWritten.push_back(page);
    std::copy_n(current().begin(), pageBytes, memory.begin() + std::size_t{page} * pageBytes);
    flipPageBuffer();
  }
  // The offset counts bytes from the start of memory, not pages, and the current buffer stays
  // selected.
  bool writeBuffer(std::uint32_t offset, std::uint32_t size) override {
    buffersWritten.emplace_back(offset, size);
    std::copy_n(current().begin(), size, memory.begin() + offset);
    return true;
  }
  std::uint16_t checksumBuffer(std::uint32_t offset, std::uint32_t size) override {
    return samba.crc16Calc(memory.data() + offset, static_cast<std::int32_t>(size));
  }
  void readPage(std::uint32_t page, std::uint8_t* buffer) override {
    if (page >= pageCount) throw FlashPageError();
    std::copy_n(memory.begin() + std::size_t{page} * pageBytes, pageBytes, buffer);
  }

 private:
  std::vector<std::uint8_t>& current() { return ram[useFirstBuffer ? 0 : 1]; }
  std::vector<std::uint8_t> ram[2];
};

}  // namespace flasher_support
