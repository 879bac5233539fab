// Multi-page operations on a chip's flash controller: erase, write and
// verify an image streamed page by page (or in 4 KB blocks when the monitor
// offers its buffer-write and checksum extensions), read flash back, lock
// regions and describe the chip. Progress is reported in flash pages.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

class Flash;
class Samba;

class Flasher {
 public:
  using ProgressCallback = std::function<void(int, int)>;

  // `flash` is the owner's reference, so the Flasher always sees the owner's
  // current controller; `samba` tells which monitor extensions to use.
  Flasher(Samba& samba, std::shared_ptr<Flash>& flash, ProgressCallback progress);
  virtual ~Flasher() = default;

  Flasher(const Flasher&) = delete;
  Flasher& operator=(const Flasher&) = delete;

  void progressBar(int done, int total);

  void erase();
  static std::streamoff getStreamSize(std::istream& stream);

  void write(std::istream& image);
  bool verify(std::istream& image);
  void read(std::ostream& out, std::int64_t size);
  // As read, in blocks of several pages (one monitor transfer each where the
  // controller allows it), with a progress report after each block.
  void readBlocks(std::ostream& out, std::int64_t size);
  void write(const std::string& path);
  bool verify(const std::string& path);
  void read(const std::string& path, std::int64_t size);

  // "" means every region; otherwise comma-separated region numbers
  // (decimal, 0x hexadecimal or 0 octal).
  void lock(const std::string& regions, bool enable);
  // The regions by number, in order; none at all means every region.
  void lock(std::span<const std::uint32_t> regions, bool enable);
  std::string info(Samba& samba);

 private:
  std::uint32_t pagesFor(std::istream& image);
  std::uint64_t readSize(std::int64_t size);
  void writeBlocks(std::istream& image, std::uint32_t pages);
  void writePages(std::istream& image, std::uint32_t pages);
  bool verifyBlocks(std::istream& image);
  bool verifyPages(std::istream& image, std::uint32_t pages);

  ProgressCallback progress;
  std::shared_ptr<Flash>& flash;
  Samba& samba;
};
