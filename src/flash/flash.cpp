/*
 * Implements the controller-independent half of a flash driver: it keeps the geometry, sets up the
 * word-copy program and passes buffer traffic to the monitor. loadBuffer and writeBuffer both use
 * the currently selected RAM buffer, so a load must come before the write that uses it, with no
 * flip in between.
 */
#include "flash/flash.h"

#include "flash/samba.h"

// The first page buffer starts 0x1000 bytes after the program's address and the second follows one
// page later: a program at 0x20004000 with 256-byte pages gives 0x20005000 and 0x20005100.
Flash::Flash(Samba& samba, const std::string& name, std::uint32_t flash_address,
             std::uint32_t pages, std::uint32_t page_size, std::uint32_t planes,
             std::uint32_t lock_regions, std::uint32_t applet_address,
             std::uint32_t stack_address)
    : samba(samba),
      chipName(name),
      flashAddress(flash_address),
      pageCount(pages),
      pageBytes(page_size),
      planeCount(planes),
      lockRegionCount(lock_regions),
      appletAddress(applet_address),
      wordCopy(samba, applet_address),
      useFirstBuffer(true),
      firstPageBuffer(applet_address + 0x1000),
      secondPageBuffer(applet_address + 0x1000 + page_size) {
  // The length is set in 4-byte words, so a 256-byte page becomes 64.
  wordCopy.setWords(pageBytes / 4);
  wordCopy.setStack(stack_address);
}

std::uint32_t Flash::address() { return flashAddress; }
std::uint32_t Flash::pageSize() { return pageBytes; }
std::uint32_t Flash::numPages() { return pageCount; }
std::uint32_t Flash::numPlanes() { return planeCount; }
std::uint32_t Flash::lockRegions() { return lockRegionCount; }

void Flash::lockAll() {
  for (std::uint32_t region = 0; region < lockRegionCount; ++region) setLockRegion(region, true);
}

void Flash::unlockAll() {
  for (std::uint32_t region = 0; region < lockRegionCount; ++region) setLockRegion(region, false);
}

std::uint32_t Flash::currentPageBuffer() const {
  return useFirstBuffer ? firstPageBuffer : secondPageBuffer;
}

void Flash::loadBuffer(const std::uint8_t* data, std::uint16_t size) {
  samba.write(currentPageBuffer(), data, size);
}

// Offsets count from the start of the flash; the absolute address is formed here, as in
// checksumBuffer.
bool Flash::writeBuffer(std::uint32_t dst_offset, std::uint32_t size) {
  return samba.writeBuffer(currentPageBuffer(), flashAddress + dst_offset, size);
}

std::uint16_t Flash::checksumBuffer(std::uint32_t start_offset, std::uint32_t size) {
  return samba.checksumBuffer(flashAddress + start_offset, size);
}

std::uint16_t Flash::crc16AddByte(std::uint8_t byte, std::uint16_t crc) {
  return samba.crc16AddByte(byte, crc);
}

void Flash::readPages(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  for (std::uint32_t i = 0; i < count; ++i) readPage(first + i, buffer + std::size_t{i} * pageBytes);
}
