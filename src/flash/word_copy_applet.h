// Copies a number of 32-bit words from a source to a destination address in
// the target, then returns to the monitor.
#pragma once

#include <cstdint>

#include "flash/applet.h"

class WordCopyApplet : public Applet {
 public:
  // Image layout: six little-endian offsets into the code, then the code.
  struct Image {
    std::uint32_t dst_addr;
    std::uint32_t reset;
    std::uint32_t src_addr;
    std::uint32_t stack;
    std::uint32_t start;
    std::uint32_t words;
    std::uint8_t code[52];
  };
  static_assert(sizeof(Image) == 76);
  static const Image applet;

  WordCopyApplet(Samba& samba, std::uint32_t load_address);
  ~WordCopyApplet() override = default;

  void setDstAddr(std::uint32_t dst_addr);
  void setSrcAddr(std::uint32_t src_addr);
  void setWords(std::uint32_t words);
};
