// A client attached to a simulated board, with the chip's controller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board_process.h"
#include "flash/flash_factory.h"
#include "flash/samba.h"

namespace flash_test {

// Puts the board's monitor into binary mode and attaches the client as on a
// USB link, without the handshake's settle delays.
inline void attach_usb(Samba& samba, const std::string& path) {
  auto port = std::make_shared<serial::Serial>(
      path, 921600, serial::Timeout{serial::Timeout::max(), 1000, 0, 1000, 0});
  port->write(std::string("N#"));
  port->read(2);
  samba.attach(port, true);
}

struct OnBoard {
  explicit OnBoard(const std::vector<std::string>& args, bool handshake = false) : board(args) {
    if (handshake)
      samba.connect(board.path());
    else
      attach_usb(samba, board.path());
    flash = FlashFactory().create(samba, samba.chipId());
  }

  // Monitor commands the board has seen so far.
  long commands() { return board.stat("commands"); }
  // Whether the board's command log holds this command (text without "#").
  bool logged(const std::string& command) {
    return board.command("log").find("\"" + command + "\"") != std::string::npos;
  }

  BoardProcess board;
  Samba samba;
  std::shared_ptr<Flash> flash;
};

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return data;
}

}  // namespace flash_test
