/*
 * Moves firmware images between streams and a chip's flash, and reports on the chip. Writing and
 * verifying first measure the stream and refuse what does not fit, then loop over it in 4 KB
 * blocks or single pages, depending on what the monitor supports. Reading checks the requested
 * size in the same way before it produces output. The path variants wrap a C file in a stream and
 * call the stream variants, so the transfer logic exists once. The flash must be erased before a
 * write, which does not do it itself.
 */
#include "flash/flasher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

#include "flash/file_error.h"
#include "flash/file_stream_buf.h"
#include "flash/flash.h"
#include "flash/samba.h"

namespace {

// Unit of the block paths; a chunk shorter than this marks the end of the image.
constexpr std::uint32_t kBlockBytes = 4096;

// Reads up to `size` bytes; returns the count, and whether the stream is
// exhausted (end reached or failed) with nothing delivered.
struct Chunk {
  std::uint32_t count;
  bool finished;
};

Chunk readChunk(std::istream& stream, std::uint8_t* buffer, std::uint32_t size) {
  stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  const auto count = static_cast<std::uint32_t>(stream.gcount());
  // A short last read also sets eof and fail but still delivers bytes: 100 remaining bytes give
  // {100, false}. Testing the stream state alone would drop them.
  return {count, count == 0 && (stream.eof() || stream.fail())};
}

// Reports at about every tenth of the work: 250 pages give 25. Below ten pages the division would
// give 0, which the callers cannot use as the divisor of their modulo.
std::uint32_t progressStep(std::uint32_t pages) { return pages >= 10 ? pages / 10 : 1; }

const char* yesNo(bool value) { return value ? "true" : "false"; }

// Closes the C file on every path out of a file variant.
struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens an image for reading and proves that it can seek, because its size is later found by
// seeking to the end. A pipe therefore fails here with its system error. The handle already owns
// the file, so the throws after opening close it.
FileHandle openImageFile(const std::string& path) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) throw FileOpenError(errno);
  if (std::fseek(file.get(), 0, SEEK_END) != 0) throw FileIoError(errno);
  if (std::ftell(file.get()) < 0) throw FileIoError(errno);
  std::rewind(file.get());
  return file;
}

}  // namespace

Flasher::Flasher(Samba& samba, std::shared_ptr<Flash>& flash, ProgressCallback progress)
    : progress(std::move(progress)), flash(flash), samba(samba) {}

// An empty callback is allowed and drops the report.
void Flasher::progressBar(int done, int total) {
  if (progress) progress(done, total);
}

// Leaves eraseAuto off after the full erase, so a write that follows depends on this erase having
// run.
void Flasher::erase() {
  flash->eraseAll();
  flash->eraseAuto(false);
}

// Returns the length of the whole stream, not what remains, and puts the position back so that
// reading continues where it was. A stream that cannot seek yields -1, which pagesFor rejects.
std::streamoff Flasher::getStreamSize(std::istream& stream) {
  const auto position = stream.tellg();
  stream.seekg(0, std::ios::end);
  const std::streamoff length = stream.tellg();
  stream.seekg(position);
  return length;
}

std::uint32_t Flasher::pagesFor(std::istream& image) {
  const std::streamoff length = getStreamSize(image);
  const std::uint32_t pageBytes = flash->pageSize();
  if (length < 0) throw FileSizeError();
  // Rounds up to whole pages: 1000 bytes with 256-byte pages give 1255 / 256 = 4. An empty image
  // gives 0 pages.
  const auto pages = static_cast<std::uint64_t>(length + pageBytes - 1) / pageBytes;
  if (pages > flash->numPages()) throw FileSizeError();
  return static_cast<std::uint32_t>(pages);
}

// The size is checked before either path starts, so an image that is too large is refused before
// any page changes.
void Flasher::write(std::istream& image) {
  const std::uint32_t pages = pagesFor(image);
  if (samba.fastMultiPageWrite())
    writeBlocks(image, pages);
  else
    writePages(image, pages);
}

void Flasher::writeBlocks(std::istream& image, std::uint32_t pages) {
  const std::uint32_t pageBytes = flash->pageSize();
  const auto total = static_cast<int>(pages);
  std::vector<std::uint8_t> buffer(kBlockBytes, 0);
  std::uint32_t offset = 0;
  Chunk chunk = readChunk(image, buffer.data(), kBlockBytes);
  while (!chunk.finished) {
    samba.checkInterruption();
    // The last block is padded with zeros to whole pages.
    const std::uint32_t size = (chunk.count + pageBytes - 1) / pageBytes * pageBytes;
    // Rounding up stays inside the buffer as long as the page size divides 4096: 1000 bytes with
    // 256-byte pages load 1024. The block also fits the 16-bit size.
    flash->loadBuffer(buffer.data(), static_cast<std::uint16_t>(size));
    flash->writeBuffer(offset, size);
    // Advancing by the rounded size keeps the offset page-aligned, so the page count reported
    // below is exact.
    offset += size;
    progressBar(static_cast<int>(offset / pageBytes), total);
    // A short block is the last. An image of exactly 8192 bytes has none, and ends when the third
    // read delivers nothing.
    if (chunk.count < kBlockBytes) break;
    // Without this, a short next block would be padded with bytes of the previous one.
    std::fill(buffer.begin(), buffer.end(), 0);
    chunk = readChunk(image, buffer.data(), kBlockBytes);
  }
}

void Flasher::writePages(std::istream& image, std::uint32_t pages) {
  const std::uint32_t pageBytes = flash->pageSize();
  const std::uint32_t step = progressStep(pages);
  std::vector<std::uint8_t> buffer(pageBytes, 0);
  std::uint32_t page = 0;
  while (page < pages) {
    const Chunk chunk = readChunk(image, buffer.data(), pageBytes);
    if (chunk.finished) break;
    samba.checkInterruption();
    // 250 pages report at 0, 25 and so on up to 225; the call after the loop adds 250.
    if (page % step == 0) progressBar(static_cast<int>(page), static_cast<int>(pages));
    // Only the bytes read are loaded: a short last page keeps whatever the
    // target's page buffer held beyond them.
    flash->loadBuffer(buffer.data(), static_cast<std::uint16_t>(chunk.count));
    // Writes the page just loaded, so the two calls must stay paired and in this order.
    flash->writePage(page);
    ++page;
    if (chunk.count < pageBytes) break;
  }
  progressBar(static_cast<int>(page), static_cast<int>(pages));
}

// False means that the contents differ; an image that does not fit throws instead.
bool Flasher::verify(std::istream& image) {
  // Checked on both paths: a checksum of a range past the flash end would
  // compare the image against whatever memory follows it.
  const std::uint32_t pages = pagesFor(image);
  return samba.checksumMemoryBuffer() ? verifyBlocks(image) : verifyPages(image, pages);
}

// Compares one 16-bit checksum per block, calculated here from the image and requested from the
// monitor for the same flash range, so the flash contents need not be transferred. It stops at the
// first block that differs.
bool Flasher::verifyBlocks(std::istream& image) {
  std::vector<std::uint8_t> buffer(kBlockBytes);
  std::uint32_t offset = 0;
  for (;;) {
    const Chunk chunk = readChunk(image, buffer.data(), kBlockBytes);
    if (chunk.finished) return true;
    samba.checkInterruption();
    // Starts again at 0 for each block, because each checksumBuffer call covers one block alone.
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < chunk.count; ++i) crc = flash->crc16AddByte(buffer[i], crc);
    // Uses the bytes actually read, not a rounded size, so the padding after the image is not
    // compared.
    if (flash->checksumBuffer(offset, chunk.count) != crc) return false;
    offset += chunk.count;
    if (chunk.count < kBlockBytes) return true;
  }
}

bool Flasher::verifyPages(std::istream& image, std::uint32_t pages) {
  const std::uint32_t pageBytes = flash->pageSize();
  const std::uint32_t step = progressStep(pages);
  std::vector<std::uint8_t> expected(pageBytes);
  std::vector<std::uint8_t> actual(pageBytes);
  std::uint64_t differences = 0;
  std::uint32_t page = 0;
  while (page < pages) {
    const Chunk chunk = readChunk(image, expected.data(), pageBytes);
    if (chunk.finished) break;
    samba.checkInterruption();
    if (page % step == 0) progressBar(static_cast<int>(page), static_cast<int>(pages));
    flash->readPage(page, actual.data());
    // Counts differences instead of returning at the first, so progress runs to the end even after
    // a mismatch. Bytes beyond a short last page are ignored.
    for (std::uint32_t i = 0; i < chunk.count; ++i) differences += expected[i] != actual[i];
    ++page;
    if (chunk.count < pageBytes) break;
  }
  progressBar(static_cast<int>(page), static_cast<int>(pages));
  return differences == 0;
}

// Turns a requested size into a byte count that fits the flash: 0 selects the whole flash, and
// negative or too large sizes throw. The product is formed in 64 bits so that it cannot wrap.
std::uint64_t Flasher::readSize(std::int64_t size) {
  const std::uint32_t pageBytes = flash->pageSize();
  if (size < 0) throw FileSizeError();
  const std::uint64_t bytes =
      size == 0 ? std::uint64_t{pageBytes} * flash->numPages() : static_cast<std::uint64_t>(size);
  if ((bytes + pageBytes - 1) / pageBytes > flash->numPages()) throw FileSizeError();
  return bytes;
}

void Flasher::read(std::ostream& out, std::int64_t size) {
  const std::uint32_t pageBytes = flash->pageSize();
  const std::uint64_t bytes = readSize(size);
  const auto total = static_cast<std::uint32_t>((bytes + pageBytes - 1) / pageBytes);
  const std::uint32_t step = total / 10;
  std::vector<std::uint8_t> buffer(pageBytes);
  for (std::uint32_t page = 0; page < total; ++page) {
    samba.checkInterruption();
    // With fewer than ten pages step is 0, but then page < 10 always holds and the modulo is not
    // evaluated.
    if (page < 10 || page % step == 0)
      progressBar(static_cast<int>(page), static_cast<int>(total));
    flash->readPage(page, buffer.data());
    const std::uint32_t tail = static_cast<std::uint32_t>(bytes % pageBytes);
    // Whole pages are read, but the last may be written in part: 300 bytes with 256-byte pages
    // write 256 and then 44. A tail of 0 means that the last page is full.
    const std::uint32_t count = page + 1 == total && tail != 0 ? tail : pageBytes;
    out.write(reinterpret_cast<const char*>(buffer.data()), count);
    if (!out) throw FileShortError();
  }
  progressBar(static_cast<int>(total), static_cast<int>(total));
}

void Flasher::readBlocks(std::ostream& out, std::int64_t size) {
  const std::uint32_t pageBytes = flash->pageSize();
  const std::uint64_t bytes = readSize(size);
  const auto total = static_cast<std::uint32_t>((bytes + pageBytes - 1) / pageBytes);
  // About 4 KB per transfer on a USB link, less than a power of two (which
  // would cost the monitor client an extra command); on a UART, whose
  // XMODEM blocks take about 11 ms per 128 bytes at 115200 baud, small
  // enough that an interruption is seen within 100 ms.
  const std::uint32_t limit = samba.usbLink() ? kBlockBytes - pageBytes : 512;
  // With 256-byte pages this gives 3840 / 256 = 15 pages on USB and 2 on a UART. The minimum of 1
  // keeps the loop advancing when a page is larger than the limit.
  const std::uint32_t perBlock = std::max<std::uint32_t>(1, limit / pageBytes);
  std::vector<std::uint8_t> buffer(std::size_t{perBlock} * pageBytes);
  progressBar(0, static_cast<int>(total));
  for (std::uint32_t page = 0; page < total;) {
    samba.checkInterruption();
    const std::uint32_t count = std::min(perBlock, total - page);
    flash->readPages(page, count, buffer.data());
    const std::uint64_t start = std::uint64_t{page} * pageBytes;
    // Trims the last block to the requested size: 4000 bytes in blocks of 15 pages of 256 bytes
    // write 3840, then min(256, 160) = 160.
    const auto length = static_cast<std::streamsize>(
        std::min<std::uint64_t>(std::uint64_t{count} * pageBytes, bytes - start));
    out.write(reinterpret_cast<const char*>(buffer.data()), length);
    if (!out) throw FileShortError();
    page += count;
    progressBar(static_cast<int>(page), static_cast<int>(total));
  }
}

void Flasher::write(const std::string& path) {
  // Declared first so that it is destroyed last: the buffer and stream below only borrow the
  // handle.
  const FileHandle file = openImageFile(path);
  FileStreamBuf buffer(file.get());
  std::istream stream(&buffer);
  write(stream);
}

bool Flasher::verify(const std::string& path) {
  const FileHandle file = openImageFile(path);
  FileStreamBuf buffer(file.get());
  std::istream stream(&buffer);
  return verify(stream);
}

void Flasher::read(const std::string& path, std::int64_t size) {
  // Binary mode keeps the flash bytes unchanged on platforms that translate line ends in text
  // files.
  const FileHandle file(std::fopen(path.c_str(), "wb"));
  if (!file) throw FileOpenError(errno);
  FileStreamBuf buffer(file.get());
  std::ostream stream(&buffer);
  read(stream, size);
}

void Flasher::lock(const std::string& regions, bool enable) {
  std::vector<std::uint32_t> numbers;
  std::istringstream list(regions);
  std::string piece;
  // Base 0 lets the prefix choose the radix, so "16,0x10,020" gives 16 three times. An empty
  // string yields no pieces and leaves the list empty for the overload below.
  while (std::getline(list, piece, ','))
    numbers.push_back(static_cast<std::uint32_t>(std::strtol(piece.c_str(), nullptr, 0)));
  lock(numbers, enable);
}

void Flasher::lock(std::span<const std::uint32_t> regions, bool enable) {
  // A caller that filters its list must not pass an empty result to mean "no region", since that
  // changes all of them.
  if (regions.empty()) {
    if (enable)
      flash->lockAll();
    else
      flash->unlockAll();
    return;
  }
  for (const std::uint32_t region : regions) flash->setLockRegion(region, enable);
}

std::string Flasher::info(Samba& client) {
  std::ostringstream text;
  char chipId[16];
  // Eight digits and the terminator fit the 16 bytes. Formatting the ID apart leaves the stream in
  // decimal, which the other numbers use, the address included.
  std::snprintf(chipId, sizeof chipId, "%08x", static_cast<unsigned>(client.chipId()));
  const std::uint32_t pages = flash->numPages();
  const std::uint32_t pageBytes = flash->pageSize();
  text << "Device       : " << flash->name() << "\n";
  text << "Chip ID      : " << chipId << "\n";
  text << "Version      : " << client.version() << "\n";
  text << "Address      : " << flash->address() << "\n";
  text << "Pages        : " << pages << "\n";
  text << "Page Size    : " << pageBytes << " bytes\n";
  // Widened before multiplying, so a large flash cannot wrap; 1024 pages of 256 bytes print as
  // 256KB.
  text << "Total Size   : " << (std::uint64_t{pages} * pageBytes) / 1024 << "KB\n";
  text << "Planes       : " << flash->numPlanes() << "\n";
  text << "Lock Regions : " << flash->lockRegions() << "\n";
  text << "Locked       : ";
  // Serves both as the comma switch and as the test for "none": regions 2 and 5 print as "2,5".
  bool anyLocked = false;
  for (std::uint32_t region = 0; region < flash->lockRegions(); ++region) {
    if (!flash->getLockRegion(region)) continue;
    text << (anyLocked ? "," : "") << region;
    anyLocked = true;
  }
  text << (anyLocked ? "" : "none") << "\n";
  text << "Security     : " << yesNo(flash->getSecurity()) << "\n";
  // The optional settings are queried only after the controller confirms that it has them.
  if (flash->canBootFlash()) text << "Boot Flash   : " << yesNo(flash->getBootFlash()) << "\n";
  if (flash->canBod()) text << "BOD          : " << yesNo(flash->getBod()) << "\n";
  if (flash->canBor()) text << "BOR          : " << yesNo(flash->getBor()) << "\n";
  if (client.fastChipErase()) text << "Feature      : FAST_CHIP_ERASE\n";
  if (client.fastMultiPageWrite()) text << "Feature      : FAST_MULTI_PAGE_WRITE\n";
  if (client.checksumMemoryBuffer()) text << "Feature      : CAN_CHECKSUM_MEMORY_BUFFER\n";
  return text.str();
}
