// Client of the SAM-BA boot monitor: attaches a serial port (device path or
// USB descriptor), identifies the chip and offers the monitor's primitives.
// Addresses and values travel as upper-case hexadecimal in "#"-terminated
// ASCII commands; block data travels raw on USB links and by XMODEM-CRC on a
// real UART.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flash/pause.h"
#include "flash/samba_error.h"
#include "serial/serial.h"

class Samba {
 public:
  Samba();
  virtual ~Samba();

  Samba(const Samba&) = delete;
  Samba& operator=(const Samba&) = delete;

  // Tries 921600 baud as a USB link first, then `baud` as a UART with
  // auto-baud. Throws std::runtime_error on failure.
  void connect(const std::string& port, int baud = 115200);
  void connect(int fd, int baud = 115200);
  void disconnect();

  // The handshake of one connection attempt; true when the monitor answered
  // and the chip's processor family is supported.
  bool init();

  std::uint32_t chipId();
  std::string version();

  std::uint8_t readByte(std::uint32_t addr);
  void writeByte(std::uint32_t addr, std::uint8_t value);
  std::uint32_t readWord(std::uint32_t addr);
  void writeWord(std::uint32_t addr, std::uint32_t value);

  void read(std::uint32_t addr, std::uint8_t* buffer, std::int32_t size);
  void write(std::uint32_t addr, const std::uint8_t* buffer, std::int32_t size);
  void go(std::uint32_t addr);
  void reset();

  // Monitor extensions (announced in the version text).
  bool chipErase(std::uint32_t addr);
  bool writeBuffer(std::uint32_t src_addr, std::uint32_t dst_addr, std::uint32_t size);
  std::uint16_t checksumBuffer(std::uint32_t start_addr, std::uint32_t size);

  void readXmodem(std::uint8_t* buffer, std::int32_t size);
  void writeXmodem(const std::uint8_t* buffer, std::int32_t size);
  void readBinary(std::uint8_t* buffer, std::int32_t size);
  void writeBinary(const std::uint8_t* buffer, std::int32_t size);

  // CRC-16/XMODEM. Blocks are 133 bytes: SOH, number, complement, 128 data
  // bytes, CRC high, CRC low.
  std::uint16_t crc16Calc(const std::uint8_t* buffer, std::int32_t length) const;
  bool crc16Check(const std::uint8_t* block) const;
  void crc16Add(std::uint8_t* block) const;
  std::uint16_t crc16AddByte(std::uint8_t byte, std::uint16_t crc) const;

  bool fastChipErase() const { return fastChipErase_; }
  bool fastMultiPageWrite() const { return fastMultiPageWrite_; }
  bool checksumMemoryBuffer() const { return checksumMemoryBuffer_; }
  bool usbLink() const { return usbLink_; }
  bool debugTrace() const { return debugTrace_; }
  void setDebugTrace(bool enable) { debugTrace_ = enable; }

  // Long work on the target (page loops, erase loops, the handshake's
  // settle pause) calls this check between its steps; what it throws stops
  // the work and reaches the caller. Empty: never interrupted.
  void setInterruptCheck(sorvanta_comm::InterruptCheck check) {
    interruptCheck_ = std::move(check);
  }
  void checkInterruption() const {
    if (interruptCheck_) interruptCheck_();
  }
  const sorvanta_comm::InterruptCheck& interruptionCheck() const { return interruptCheck_; }

  // Test seam: attaches an already open port as the given link type, without
  // a handshake.
  void attach(std::shared_ptr<serial::Serial> port, bool usb_link);

 private:
  enum class Wait : std::uint32_t { shortReply = 100, normal = 1000, longOperation = 5000 };

  void setWait(Wait wait);
  void dropPort() noexcept;
  void requirePort() const;
  void sendCommand(const char* text, std::size_t length);
  // Reads an extension command's reply with the given wait, then restores
  // the normal one.
  std::size_t readReply(std::uint8_t* buffer, std::size_t size, Wait wait);
  std::shared_ptr<serial::Serial> openPort(const std::string& port, std::uint32_t baud);
  std::shared_ptr<serial::Serial> openPort(int fd, std::uint32_t baud);
  void scanExtensions(const std::string& version_text);
  // What a failed connection appends to its message: the ID of a chip that
  // answered but is not supported.
  std::string refusalNote() const;

  bool fastChipErase_ = false;
  bool fastMultiPageWrite_ = false;
  bool checksumMemoryBuffer_ = false;
  bool debugTrace_ = false;
  bool usbLink_ = false;
  std::shared_ptr<serial::Serial> serialPort;
  std::optional<std::uint32_t> refusedChipId_;
  sorvanta_comm::InterruptCheck interruptCheck_;
};
