// Programming and reading back 64 KB on a simulated SAMD21 whose monitor
// answers every command after 1 ms: page by page, and with the monitor's
// buffer-write extension. Prints times and monitor commands per page next to
// the fewest the command sequence allows.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/flash/board_process.h"
#include "flash/flash_factory.h"
#include "flash/samba.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t imageBytes = 64 * 1024;
constexpr std::uint32_t blockBytes = 4096;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Commands per letter from the board's counters.
std::map<char, long> counts(flash_test::BoardProcess& board) {
  const std::string json = board.stats();
  std::map<char, long> result;
  const auto start = json.find("\"counts\": {");
  const auto end = json.find('}', start);
  for (auto at = json.find('"', start + 11); at < end; at = json.find('"', at + 1)) {
    const char letter = json[at + 1];
    const auto colon = json.find(':', at);
    result[letter] = std::stol(json.substr(colon + 1));
    at = json.find(',', colon);
    if (at == std::string::npos || at > end) break;
  }
  return result;
}

struct Tally {
  double all = 0;      // commands
  double replied = 0;  // commands whose reply the client waits for
};

Tally tally(flash_test::BoardProcess& board, double pages) {
  Tally t;
  for (const auto& [letter, n] : counts(board)) {
    t.all += static_cast<double>(n);
    if (std::string("wohRVXYZ").find(letter) != std::string::npos) t.replied += static_cast<double>(n);
  }
  board.command("clear-stats");
  t.all /= pages;
  t.replied /= pages;
  return t;
}

void print_tally(const char* what, Tally measured, Tally minimum) {
  std::printf("  %-12s commands/page %7.3f (minimum %7.3f), awaited replies/page %7.3f (minimum %7.3f)\n",
              what, measured.all, minimum.all, measured.replied, minimum.replied);
}

std::vector<std::uint8_t> image() {
  std::vector<std::uint8_t> data(imageBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return data;
}

bool read_back(Flash& flash, const std::vector<std::uint8_t>& data) {
  const std::uint32_t pageSize = flash.pageSize();
  std::vector<std::uint8_t> page(pageSize);
  bool same = true;
  for (std::uint32_t p = 0; p < imageBytes / pageSize; ++p) {
    flash.readPage(p, page.data());
    same = same && std::equal(page.begin(), page.end(), data.begin() + p * pageSize);
  }
  return same;
}

void page_by_page(const std::vector<std::uint8_t>& data) {
  flash_test::BoardProcess board({"--chip", "ATSAMD21G18A", "--no-extensions", "--reply-delay-ms", "1"});
  Samba samba;
  samba.connect(board.path());
  auto flash = FlashFactory().create(samba, samba.chipId());
  const std::uint32_t pageSize = flash->pageSize();
  const double pages = imageBytes / pageSize;

  board.command("clear-stats");
  auto start = Clock::now();
  for (std::uint32_t p = 0; p < pages; ++p) {
    flash->loadBuffer(data.data() + p * pageSize, static_cast<std::uint16_t>(pageSize));
    flash->writePage(p);
  }
  const double program = seconds_since(start);
  const Tally programmed = tally(board, pages);

  start = Clock::now();
  const bool same = read_back(*flash, data);
  const double read = seconds_since(start);
  const Tally read_tally = tally(board, pages);

  std::printf("page by page: program %.2f s (%.1f KB/s), read back %.2f s (%.1f KB/s)%s\n", program,
              imageBytes / 1024.0 / program, read, imageBytes / 1024.0 / read,
              same ? "" : "  READ-BACK MISMATCH");
  // A page: S (upload), 8 W and 2 w (the ten word commands), 1 G, and 6
  // READY polls when the controller is ready at the first poll of each wait
  // (the simulated one stays busy for one poll after each command).
  print_tally("program", programmed, {18, 8});
  std::printf("  (the simulated controller stays busy for one READY poll after each of its two commands)\n");
  // A page: o (first byte alone) + R.
  print_tally("read back", read_tally, {2, 2});
}

void buffer_write(const std::vector<std::uint8_t>& data) {
  flash_test::BoardProcess board({"--chip", "ATSAMD21G18A", "--reply-delay-ms", "1"});
  Samba samba;
  samba.connect(board.path());
  auto flash = FlashFactory().create(samba, samba.chipId());
  const double pages = imageBytes / flash->pageSize();

  board.command("clear-stats");
  auto start = Clock::now();
  for (std::uint32_t offset = 0; offset < imageBytes; offset += blockBytes) {
    flash->loadBuffer(data.data() + offset, blockBytes);
    flash->writeBuffer(offset, blockBytes);
  }
  const double program = seconds_since(start);
  const Tally programmed = tally(board, pages);

  start = Clock::now();
  const bool same = read_back(*flash, data);
  const double read = seconds_since(start);
  const Tally read_tally = tally(board, pages);

  start = Clock::now();
  bool sums = true;
  for (std::uint32_t offset = 0; offset < imageBytes; offset += blockBytes) {
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < blockBytes; ++i) crc = flash->crc16AddByte(data[offset + i], crc);
    sums = sums && flash->checksumBuffer(offset, blockBytes) == crc;
  }
  const double verify = seconds_since(start);
  const Tally verify_tally = tally(board, pages);

  std::printf("buffer write: program %.2f s (%.1f KB/s), read back %.2f s, checksum verify %.3f s%s\n",
              program, imageBytes / 1024.0 / program, read, verify,
              same && sums ? "" : "  MISMATCH");
  const double perBlock = pages / (imageBytes / blockBytes);
  // A 4 KB block: S (upload) and the two Y commands, both answered.
  print_tally("program", programmed, {3 / perBlock, 2 / perBlock});
  print_tally("read back", read_tally, {2, 2});
  print_tally("verify", verify_tally, {1 / perBlock, 1 / perBlock});
}

}  // namespace

int main() {
  std::printf("samba_bench: ATSAMD21G18A on the simulated board, 1 ms reply delay, 64 KB = 1024 pages of 64 bytes\n");
  const auto data = image();
  page_by_page(data);
  buffer_write(data);
  return 0;
}
