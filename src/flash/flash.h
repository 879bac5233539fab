// Abstract flash controller: geometry, the resident word-copy program, two
// page buffers in target RAM, and the operations every controller shares.
#pragma once

#include <cstdint>
#include <string>

#include "flash/flash_errors.h"
#include "flash/word_copy_applet.h"

class Samba;

class Flash {
 public:
  // Uploads the word-copy program to `applet_address` and parameterises it.
  Flash(Samba& samba, const std::string& name, std::uint32_t flash_address,
        std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
        std::uint32_t lock_regions, std::uint32_t applet_address, std::uint32_t stack_address);
  virtual ~Flash() = default;

  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;

  virtual std::uint32_t address();
  virtual std::uint32_t pageSize();
  virtual std::uint32_t numPages();
  virtual std::uint32_t numPlanes();
  virtual void eraseAll() = 0;
  virtual void eraseAuto(bool enable) = 0;
  virtual std::uint32_t lockRegions();
  virtual bool isLocked() = 0;
  virtual bool getLockRegion(std::uint32_t region) = 0;
  virtual void setLockRegion(std::uint32_t region, bool enable) = 0;
  virtual void lockAll();
  virtual void unlockAll();
  virtual bool getSecurity() = 0;
  virtual void setSecurity() = 0;
  virtual bool getBod() = 0;
  virtual void setBod(bool enable) = 0;
  virtual bool canBod() = 0;
  virtual bool getBor() = 0;
  virtual void setBor(bool enable) = 0;
  virtual bool canBor() = 0;
  virtual bool getBootFlash() = 0;
  virtual void setBootFlash(bool enable) = 0;
  virtual bool canBootFlash() = 0;
  virtual void loadBuffer(const std::uint8_t* data, std::uint16_t size);
  virtual void writePage(std::uint32_t page) = 0;
  virtual bool writeBuffer(std::uint32_t dst_offset, std::uint32_t size);
  virtual std::uint16_t checksumBuffer(std::uint32_t start_offset, std::uint32_t size);
  virtual std::uint16_t crc16AddByte(std::uint8_t byte, std::uint16_t crc);
  virtual void readPage(std::uint32_t page, std::uint8_t* buffer) = 0;
  // Reads `count` whole pages from `first` on into `buffer`. Page by page
  // here; controllers whose flash the monitor reads directly do it in one
  // transfer.
  virtual void readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer);

  // The chip name, e.g. "ATSAMD21G18A".
  const std::string& name() const { return chipName; }

 protected:
  // The page buffer the next loadBuffer fills.
  std::uint32_t currentPageBuffer() const;
  // Called by writePage once the copy source is set: the next page goes to
  // the other buffer.
  void flipPageBuffer() { useFirstBuffer = !useFirstBuffer; }

  Samba& samba;
  std::string chipName;
  std::uint32_t flashAddress;
  std::uint32_t pageCount;
  std::uint32_t pageBytes;
  std::uint32_t planeCount;
  std::uint32_t lockRegionCount;
  std::uint32_t appletAddress;
  WordCopyApplet wordCopy;
  bool useFirstBuffer;
  std::uint32_t firstPageBuffer;
  std::uint32_t secondPageBuffer;
};
