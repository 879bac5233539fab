// A small program uploaded into target RAM and started through the monitor.
#pragma once

#include <cstdint>

class Samba;

class Applet {
 public:
  // Uploads `code` to `load_address` at once.
  Applet(Samba& samba, std::uint32_t load_address, const std::uint8_t* code,
         std::uint32_t code_size, std::uint32_t start_address, std::uint32_t stack_word_address,
         std::uint32_t reset_word_address);
  virtual ~Applet() = default;

  virtual std::uint32_t size();
  virtual std::uint32_t addr();
  virtual void setStack(std::uint32_t stack_pointer);
  // Jumps to the first instruction (Thumb state).
  virtual void run();
  // Starts the program through a two-word vector table at the stack word:
  // initial stack pointer, then entry point.
  virtual void runv();

 protected:
  Samba& samba;
  std::uint32_t loadAddress;
  std::uint32_t codeSize;
  std::uint32_t startAddress;
  std::uint32_t stackWordAddress;
  std::uint32_t resetWordAddress;
};
