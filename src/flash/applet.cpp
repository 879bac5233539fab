/*
 * Copies a program into target RAM on construction, then patches its stack word and starts it, all
 * through the caller's Samba, which must outlive this object.
 */
#include "flash/applet.h"

#include "flash/samba.h"

Applet::Applet(Samba& samba, std::uint32_t load_address, const std::uint8_t* code,
               std::uint32_t code_size, std::uint32_t start_address,
               std::uint32_t stack_word_address, std::uint32_t reset_word_address)
    : samba(samba),
      loadAddress(load_address),
      codeSize(code_size),
      startAddress(start_address),
      stackWordAddress(stack_word_address),
      resetWordAddress(reset_word_address) {
  // The size must fit a signed 32-bit value.
  samba.write(loadAddress, code, static_cast<std::int32_t>(codeSize));
}

std::uint32_t Applet::size() { return codeSize; }

std::uint32_t Applet::addr() { return loadAddress; }

void Applet::setStack(std::uint32_t stack_pointer) { samba.writeWord(stackWordAddress, stack_pointer); }

void Applet::run() { samba.go(startAddress + 1); }  // +1: Thumb state

void Applet::runv() {
  // Writes only the entry word, so setStack() comes first; start 0x20001000 is stored as
  // 0x20001001.
  samba.writeWord(resetWordAddress, startAddress + 1);
  samba.go(stackWordAddress);
}
