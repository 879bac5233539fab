#include "flash/word_copy_applet.h"

#include "flash/samba.h"

// Thumb code: r0 = dst, r1 = src, r2 = words; copy r2 words; if the reset
// word is zero, load sp from the stack word; bx lr back to the monitor. The
// five parameter words follow the instructions.
const WordCopyApplet::Image WordCopyApplet::applet = {
    40, 36, 44, 32, 0, 48,
    {0x09, 0x48, 0x0a, 0x49, 0x0a, 0x4a, 0x02, 0xe0, 0x08, 0xc9, 0x08, 0xc0, 0x01,
     0x3a, 0x00, 0x2a, 0xfa, 0xd1, 0x04, 0x48, 0x00, 0x28, 0x01, 0xd1, 0x01, 0x48,
     0x85, 0x46, 0x70, 0x47, 0xc0, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

WordCopyApplet::WordCopyApplet(Samba& samba, std::uint32_t load_address)
    : Applet(samba, load_address, applet.code, sizeof(applet.code), load_address + applet.start,
             load_address + applet.stack, load_address + applet.reset) {}

void WordCopyApplet::setDstAddr(std::uint32_t dst_addr) {
  samba.writeWord(loadAddress + applet.dst_addr, dst_addr);
}

void WordCopyApplet::setSrcAddr(std::uint32_t src_addr) {
  samba.writeWord(loadAddress + applet.src_addr, src_addr);
}

void WordCopyApplet::setWords(std::uint32_t words) {
  samba.writeWord(loadAddress + applet.words, words);
}
