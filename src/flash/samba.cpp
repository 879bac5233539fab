/*
 * Speaks the boot monitor's command language: each call formats one short text command, sends it
 * through sendCommand and, where an answer is expected, reads it under a time limit. connect opens
 * the port and runs init, which tests the link by reading the chip ID and then learns the
 * monitor's extensions from its version text. That leaves the state later calls rely on: the
 * attached port, the link type and the extension flags. The link type decides whether block data
 * goes raw or in XMODEM blocks. A port must be attached before any command, and a failed exchange
 * surfaces as SambaError.
 */
#include "flash/samba.h"

#include "flash/chip_table.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
// Sent by an XMODEM receiver to start a transfer and to ask for CRC blocks instead of the older
// checksum ones.
constexpr std::uint8_t START = 'C';
constexpr int xmodemBlockSize = 133;
constexpr int xmodemDataSize = 128;
// Counts tries for one step (the start, one block, the closing byte), not for a whole transfer.
constexpr int xmodemTries = 5;

// Entry i is the CRC of the single byte i: the byte enters at the top of the register and eight
// shifts push it out, mixing in the polynomial whenever a set bit leaves. For i = 1, 0x0100
// reaches 0x8000 after seven shifts and the eighth gives 0x1021.
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> crcTable = makeCrcTable();

// n & (n - 1) clears the lowest set bit, so only a single-bit number becomes zero: 64 & 63 is 0,
// but 96 & 95 is 64. Zero would pass that test too, hence the check for n > 0.
bool isPowerOfTwo(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

Samba::Samba() = default;
Samba::~Samba() = default;

// The enumerator's value is the limit in milliseconds. The zero multipliers keep it independent of
// the byte count, so a large read has to finish within the same time as a small one. The port is
// used unchecked: callers make sure that one is attached.
void Samba::setWait(Wait wait) {
  const auto ms = static_cast<std::uint32_t>(wait);
  serialPort->setTimeout(serial::Timeout{serial::Timeout::max(), ms, 0, ms, 0});
}

std::shared_ptr<serial::Serial> Samba::openPort(const std::string& port, std::uint32_t baud) {
  // The serial layer takes an empty name for a port to be opened later, and
  // the handshake would then fail on reads of a closed port.
  if (port.empty()) throw std::runtime_error(serial::cannot_open_message(port));
  const auto ms = static_cast<std::uint32_t>(Wait::shortReply);
  try {
    return std::make_shared<serial::Serial>(port, baud,
                                            serial::Timeout{serial::Timeout::max(), ms, 0, ms, 0},
                                            serial::eightbits, serial::parity_none,
                                            serial::stopbits_one, serial::flowcontrol_none);
  } catch (const serial::IOException& e) {
    throw std::runtime_error(serial::cannot_open_message(port, e));
  }
}

// Same settings and error translation as for a path, but the descriptor is already open, so the
// port is opened here only if the constructor left it closed.
std::shared_ptr<serial::Serial> Samba::openPort(int fd, std::uint32_t baud) {
  const auto ms = static_cast<std::uint32_t>(Wait::shortReply);
  try {
    auto port = std::make_shared<serial::Serial>(
        fd, baud, serial::Timeout{serial::Timeout::max(), ms, 0, ms, 0});
    if (!port->isOpen()) port->open();
    return port;
  } catch (const serial::IOException&) {
    throw std::runtime_error("Cannot open USB device (fd)");
  }
}

// Empty unless init recorded a refused chip, so the text can be appended to any failure message.
// The width of 10 counts the "0x": an ID of 0xBAD prints as 0x00000bad.
std::string Samba::refusalNote() const {
  if (!refusedChipId_) return "";
  char note[64];
  std::snprintf(note, sizeof note, ": chip ID %#010x is not supported",
                static_cast<unsigned>(*refusedChipId_));
  return note;
}

// usbLink_ is set before each init because the handshake depends on it. A port that cannot be
// opened throws at once; only a handshake returning false leads to the second attempt. A chip
// refused in the first attempt stays recorded, so the final message can name it even if the second
// gets no answer.
void Samba::connect(const std::string& port, int baud) {
  refusedChipId_.reset();
  usbLink_ = true;
  // A reconnect lets go of the earlier port first: opening takes the
  // device's exclusive lock, which the earlier handle may still hold.
  serialPort.reset();
  serialPort = openPort(port, 921600);
  if (init()) {
    if (debugTrace_) std::printf("Connected at 921600 baud\n");
    return;
  }
  // Close the first handle before the fallback opens the same device, so the
  // two never compete for it.
  usbLink_ = false;
  serialPort.reset();
  serialPort = openPort(port, static_cast<std::uint32_t>(baud));
  if (init()) {
    if (debugTrace_) std::printf("Connected at %d baud\n", baud);
    return;
  }
  dropPort();
  throw std::runtime_error("Failed to connect to device on port " + port + refusalNote());
}

void Samba::connect(int fd, int baud) {
  refusedChipId_.reset();
  usbLink_ = true;
  serialPort.reset();  // the interfaces can be claimed only once
  serialPort = openPort(fd, 921600);
  if (init()) {
    if (debugTrace_) std::printf("Connected at 921600 baud (fd)\n");
    return;
  }
  // The USB interface can be claimed only once: release it first.
  usbLink_ = false;
  serialPort.reset();
  serialPort = openPort(fd, static_cast<std::uint32_t>(baud));
  if (init()) {
    if (debugTrace_) std::printf("Connected at %d baud (fd)\n", baud);
    return;
  }
  dropPort();
  throw std::runtime_error("Failed to connect to device (fd)" + refusalNote());
}

// No version text is scanned here, so on a new object the extension flags stay false. A null port
// leaves the object detached, and later commands throw SambaError.
void Samba::attach(std::shared_ptr<serial::Serial> port, bool usb_link) {
  serialPort = std::move(port);
  usbLink_ = usb_link;
  if (serialPort) setWait(Wait::normal);
}

// Closes the port itself, so other holders of the shared pointer find it closed as well. Without a
// port this does nothing.
void Samba::disconnect() {
  auto port = std::move(serialPort);  // detached even when closing fails
  if (port) port->close();
}

void Samba::dropPort() noexcept {
  // A failed connection reports its own error, not one from closing a port
  // that may already be gone.
  try {
    disconnect();
  } catch (const std::exception&) {
  }
}

// Returns false both for a monitor that does not answer the ID query and for a chip that is not
// supported; only the latter sets refusedChipId_. The interrupt check can also end it with its own
// exception during the pause.
bool Samba::init() {
  requirePort();
  std::uint8_t buffer[1024];

  setWait(Wait::shortReply);
  sorvanta_comm::pause_for(std::chrono::milliseconds(500), interruptCheck_);
  // Drops bytes left over from earlier traffic, which would otherwise be taken for the first
  // replies. Silence is the normal case, so the result is ignored.
  serialPort->read(buffer, sizeof(buffer));

  if (!usbLink_) {
    if (debugTrace_) std::printf("Send auto-baud\n");
    // These replies are read only to keep them out of later ones. A missing one is no error here
    // and costs at most the short wait; whether the speed fits shows when the chip ID is read.
    const std::uint8_t autoBaud = 0x80;
    serialPort->write(&autoBaud, 1);
    serialPort->read(buffer, 1);
    serialPort->write(&autoBaud, 1);
    serialPort->read(buffer, 1);
    serialPort->write(reinterpret_cast<const std::uint8_t*>("#"), 1);
    serialPort->read(buffer, 3);
  }

  if (debugTrace_) std::printf("Set binary mode\n");
  // Has to precede chipId: readWord expects four raw bytes, not a value printed as text.
  serialPort->write(reinterpret_cast<const std::uint8_t*>("N#"), 2);
  serialPort->read(buffer, 2);

  std::uint32_t id = 0;
  try {
    // The first reply whose length is checked, and so the real test of the link. After a false
    // return, connect discards the port, so the short wait needs no restoring.
    id = chipId();
  } catch (const SambaError&) {
    return false;
  }

  scanExtensions(version());

  setWait(Wait::normal);
  if (debugTrace_) std::printf("chipId=%#08x\n", id);

  // A null result means the chip is supported. Otherwise the ID is kept for refusalNote before the
  // attempt is reported as failed.
  const char* refusal = sorvanta_comm::handshakeRefusal(id);
  if (refusal == nullptr) return true;
  refusedChipId_ = id;
  if (debugTrace_) std::printf("%s\n", refusal);
  return false;
}

// Each letter between the marker and the closing bracket switches on one extension; unknown
// letters are skipped. With "v1 [Arduino:XZ]" the marker is found at 3 and is 9 characters long,
// so the scan starts at index 12, on the X.
void Samba::scanExtensions(const std::string& text) {
  static constexpr char marker[] = "[Arduino:";
  const auto at = text.find(marker);
  if (at == std::string::npos) return;
  for (auto i = at + sizeof(marker) - 1; i < text.size() && text[i] != ']'; ++i) {
    switch (text[i]) {
      case 'X': fastChipErase_ = true; break;
      case 'Y': fastMultiPageWrite_ = true; break;
      case 'Z': checksumMemoryBuffer_ = true; break;
      default: break;
    }
  }
}

// The ID register's place depends on the processor family, so the family is found first. On
// ARM7/ARM9, address 0 holds an instruction; on Cortex-M it holds the initial stack pointer, and
// the CPUID register tells the core.
std::uint32_t Samba::chipId() {
  const std::uint32_t vector = readWord(0x0);
  if ((vector >> 24) == 0xEA) return readWord(0xFFFFF240);  // ARM7/ARM9 branch instruction

  const std::uint32_t cpuid = readWord(0xE000ED00);
  // Bits 4 to 15 of CPUID are the part number: 0x410CC601 gives 0xC60. The mask on the ID clears
  // bits 8 to 15, so chips that differ only there share one ID: 0x10010305 becomes 0x10010005.
  if (((cpuid >> 4) & 0xFFF) == 0xC60) return readWord(0x41002018) & 0xFFFF00FF;  // Cortex-M0+

  // Zero from the first register means that the ID is at the second address. If both read zero,
  // zero is returned and the caller has to judge it.
  const std::uint32_t id = readWord(0x400E0740);
  return id != 0 ? id : readWord(0x400E0940);
}

std::string Samba::version() {
  requirePort();
  sendCommand("V#", 2);
  std::uint8_t buffer[256] = {};
  // The reply's length is not known in advance, so the read normally ends by running out of time;
  // the short wait keeps that delay small.
  setWait(Wait::shortReply);
  const std::size_t n = serialPort->read(buffer, sizeof(buffer) - 1);
  setWait(Wait::normal);
  if (n == 0) throw SambaError();
  // Keeps the text up to the first unprintable byte, which drops the line ending: "v2.0\n\r"
  // becomes "v2.0".
  std::size_t end = 0;
  while (end < n && buffer[end] >= 0x20 && buffer[end] <= 0x7E) ++end;
  std::string text(reinterpret_cast<const char*>(buffer), end);
  if (debugTrace_) std::printf("%s()=%s\n", "version", text.c_str());
  return text;
}

void Samba::requirePort() const {
  if (!serialPort) throw SambaError();
}

// length excludes the terminating zero. A partial write counts as failure, because the monitor
// would be left waiting for the closing "#".
void Samba::sendCommand(const char* text, std::size_t length) {
  requirePort();
  if (serialPort->write(reinterpret_cast<const std::uint8_t*>(text), length) != length)
    throw SambaError();
}

// No answer is read, so a normal return means only that the command was sent. The length 13 is the
// letter, eight address digits, the comma, two value digits and "#"; it must change with the
// format.
void Samba::writeByte(std::uint32_t addr, std::uint8_t value) {
  if (debugTrace_) std::printf("%s(addr=%#x,value=%#x)\n", "writeByte", addr, value);
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "O%08X,%02X#", addr, value);
  sendCommand(cmd, 13);
  serialPort->flush();
}

std::uint8_t Samba::readByte(std::uint32_t addr) {
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "o%08X,4#", addr);
  sendCommand(cmd, 12);
  std::uint8_t value = 0;
  if (serialPort->read(&value, 1) != 1) throw SambaError();
  if (debugTrace_) std::printf("%s(addr=%#x)=%#x\n", "readByte", addr, value);
  return value;
}

// Writing 0xA502 to 0x41004000 sends "W41004000,0000A502#", 19 characters. As with writeByte,
// nothing confirms the write; a caller that needs certainty reads the target back.
void Samba::writeWord(std::uint32_t addr, std::uint32_t value) {
  if (debugTrace_) std::printf("%s(addr=%#x,value=%#x)\n", "writeWord", addr, value);
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "W%08X,%08X#", addr, value);
  sendCommand(cmd, 19);
  serialPort->flush();
}

std::uint32_t Samba::readWord(std::uint32_t addr) {
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "w%08X,4#", addr);
  sendCommand(cmd, 12);
  std::uint8_t bytes[4];
  if (serialPort->read(bytes, 4) != 4) throw SambaError();
  // The low byte arrives first: 01 02 03 04 gives 0x04030201. The top byte is made unsigned before
  // the shift, as it could otherwise reach the sign bit of an int.
  const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                              (static_cast<std::uint32_t>(bytes[3]) << 24);
  if (debugTrace_) std::printf("%s(addr=%#x)=%#x\n", "readWord", addr, value);
  return value;
}

void Samba::go(std::uint32_t addr) {
  if (debugTrace_) std::printf("%s(addr=%#x)\n", "go", addr);
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "G%08X#", addr);
  sendCommand(cmd, 10);
  if (usbLink_) serialPort->flush();
}

void Samba::read(std::uint32_t addr, std::uint8_t* buffer, std::int32_t size) {
  if (debugTrace_)
    std::printf("%s(addr=%#x,size=%#x)\n", "read", addr, static_cast<unsigned>(size));
  // A negative count would ask the monitor for gigabytes.
  if (size < 0) throw SambaError();
  requirePort();
  // A reply of a power-of-two length above 32 bytes fills whole USB packets
  // and would need a closing zero-length packet that the monitor does not
  // send; fetching the first byte on its own avoids such lengths.
  if (usbLink_ && size > 32 && isPowerOfTwo(size)) {
    // 4096 bytes become one readByte and a command for 4095. Address, buffer and size move
    // together, so the rest lands directly behind the first byte.
    buffer[0] = readByte(addr);
    ++addr;
    ++buffer;
    --size;
  }
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "R%08X,%08X#", addr, static_cast<unsigned>(size));
  sendCommand(cmd, 19);
  if (usbLink_) {
    readBinary(buffer, size);
  } else {
    readXmodem(buffer, size);
  }
}

void Samba::write(std::uint32_t addr, const std::uint8_t* buffer, std::int32_t size) {
  if (debugTrace_)
    std::printf("%s(addr=%#x,size=%#x)\n", "write", addr, static_cast<unsigned>(size));
  if (size < 0) throw SambaError();
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "S%08X,%08X#", addr, static_cast<unsigned>(size));
  sendCommand(cmd, 19);
  if (usbLink_) {
    // Pushes the command out before any data is queued behind it.
    serialPort->flush();
    writeBinary(buffer, size);
  } else {
    writeXmodem(buffer, size);
  }
}

// All or nothing: the whole size must arrive within the current wait. After a throw the buffer may
// be partly filled.
void Samba::readBinary(std::uint8_t* buffer, std::int32_t size) {
  requirePort();
  if (size <= 0) return;
  if (serialPort->read(buffer, static_cast<std::size_t>(size)) != static_cast<std::size_t>(size))
    throw SambaError();
}

void Samba::writeBinary(const std::uint8_t* buffer, std::int32_t size) {
  requirePort();
  std::size_t done = 0;
  // A negative size becomes zero here, since the conversion to size_t would turn it into a huge
  // count.
  const auto total = static_cast<std::size_t>(size > 0 ? size : 0);
  while (done < total) {
    const std::size_t n = serialPort->write(buffer + done, total - done);
    // The port may accept only part of the data, and the loop then goes on from there. No progress
    // at all is an error, or the loop would never end.
    if (n == 0) throw SambaError();
    done += n;
  }
}

void Samba::readXmodem(std::uint8_t* buffer, std::int32_t size) {
  requirePort();
  std::uint8_t block[xmodemBlockSize];
  std::uint8_t blockNumber = 1;
  const std::uint8_t start = START, ack = ACK, nak = NAK;

  while (size > 0) {
    bool good = false;
    for (int attempt = 0; attempt < xmodemTries && !good; ++attempt) {
      // Until the first block arrives the sender may not have started, so the retry is another
      // start byte; a later block is requested again with NAK.
      if (blockNumber == 1) serialPort->write(&start, 1);
      const std::size_t n = serialPort->read(block, xmodemBlockSize);
      // The length is tested first, so the CRC is never computed over bytes that a short read did
      // not fill.
      good = n == xmodemBlockSize && block[0] == SOH && block[1] == blockNumber &&
             crc16Check(block);
      if (!good && blockNumber != 1) serialPort->write(&nak, 1);
    }
    if (!good) throw SambaError();
    serialPort->write(&ack, 1);
    // Blocks always carry 128 data bytes, but only the wanted ones are copied, so padding never
    // runs past the caller's buffer: 300 bytes are taken as 128, 128 and 44.
    const std::int32_t chunk = size < xmodemDataSize ? size : xmodemDataSize;
    std::memcpy(buffer, &block[3], static_cast<std::size_t>(chunk));
    buffer += chunk;
    size -= chunk;
    ++blockNumber;
  }

  // The sender closes with EOT and expects it to be acknowledged. Anything else is answered with
  // NAK to ask for it again.
  for (int attempt = 0; attempt < xmodemTries; ++attempt) {
    std::uint8_t byte = 0;
    if (serialPort->read(&byte, 1) == 1 && byte == EOT) {
      serialPort->write(&ack, 1);
      return;
    }
    serialPort->write(&nak, 1);
  }
  throw SambaError();
}

void Samba::writeXmodem(const std::uint8_t* buffer, std::int32_t size) {
  requirePort();
  std::uint8_t byte = 0;
  // The receiver opens the transfer, so nothing is sent before its start byte. Any other byte is
  // dropped and uses up one try.
  bool receiverReady = false;
  for (int attempt = 0; attempt < xmodemTries && !receiverReady; ++attempt)
    receiverReady = serialPort->read(&byte, 1) == 1 && byte == START;
  if (!receiverReady) throw SambaError();

  std::uint8_t block[xmodemBlockSize];
  std::uint8_t blockNumber = 1;
  while (size > 0) {
    const std::int32_t chunk = size < xmodemDataSize ? size : xmodemDataSize;
    block[0] = SOH;
    block[1] = blockNumber;
    // The complement lets the receiver detect a damaged block number: 1 travels with 0xFE.
    block[2] = static_cast<std::uint8_t>(~blockNumber);
    // The CRC covers all 128 bytes, so a short last block is padded with zeros first: 44 bytes of
    // data are followed by 84 zeros.
    std::memset(&block[3], 0, xmodemDataSize);
    std::memcpy(&block[3], buffer, static_cast<std::size_t>(chunk));
    crc16Add(block);

    bool acknowledged = false;
    for (int attempt = 0; attempt < xmodemTries && !acknowledged; ++attempt) {
      if (serialPort->write(block, xmodemBlockSize) != xmodemBlockSize) throw SambaError();
      // Silence and any byte other than ACK both cause the same block to be sent again.
      acknowledged = serialPort->read(&byte, 1) == 1 && byte == ACK;
    }
    if (!acknowledged) throw SambaError();
    buffer += chunk;
    size -= chunk;
    ++blockNumber;
  }

  const std::uint8_t eot = EOT;
  // Even with every block acknowledged, the transfer counts as failed until the receiver confirms
  // its end.
  for (int attempt = 0; attempt < xmodemTries; ++attempt) {
    serialPort->write(&eot, 1);
    if (serialPort->read(&byte, 1) == 1 && byte == ACK) return;
  }
  throw SambaError();
}

// The register's high byte, combined with the new byte, selects the table entry, and the low byte
// moves up. From a CRC of 0, the byte 0x01 gives crcTable[1], 0x1021.
std::uint16_t Samba::crc16AddByte(std::uint8_t byte, std::uint16_t crc) const {
  return static_cast<std::uint16_t>((crc << 8) ^ crcTable[((crc >> 8) ^ byte) & 0xFF]);
}

std::uint16_t Samba::crc16Calc(const std::uint8_t* buffer, std::int32_t length) const {
  std::uint16_t crc = 0;
  for (std::int32_t i = 0; i < length; ++i) crc = crc16AddByte(buffer[i], crc);
  return crc;
}

bool Samba::crc16Check(const std::uint8_t* block) const {
  // Only the data is covered; the block number is checked separately by readXmodem. The CRC
  // follows the data at 3 + 128 = 131, high byte first.
  const std::uint16_t crc = crc16Calc(&block[3], xmodemDataSize);
  return block[131] == (crc >> 8) && block[132] == (crc & 0xFF);
}

// Data and padding must be in place before this call, as later changes would not be covered.
void Samba::crc16Add(std::uint8_t* block) const {
  const std::uint16_t crc = crc16Calc(&block[3], xmodemDataSize);
  block[131] = static_cast<std::uint8_t>(crc >> 8);
  block[132] = static_cast<std::uint8_t>(crc & 0xFF);
}

// Needs an attached port, which the preceding sendCommand ensures, and room for at least one byte.
// A short reply is not an error here: callers check the first letter, and the count where it
// matters.
std::size_t Samba::readReply(std::uint8_t* buffer, std::size_t size, Wait wait) {
  buffer[0] = 0;  // silence must read as a wrong reply
  setWait(wait);
  const std::size_t n = serialPort->read(buffer, size);
  setWait(Wait::normal);
  return n;
}

// False means that the monitor lacks the extension and nothing was sent, so the caller can erase
// another way. A missing or wrong reply throws instead.
bool Samba::chipErase(std::uint32_t addr) {
  if (!fastChipErase_) return false;
  if (debugTrace_) std::printf("%s(addr=%#x)\n", "chipErase", addr);
  char cmd[64];
  const int length = std::snprintf(cmd, sizeof(cmd), "X%08X#", addr);
  sendCommand(cmd, static_cast<std::size_t>(length));
  std::uint8_t reply[64];
  readReply(reply, 3, Wait::longOperation);
  if (reply[0] != 'X') throw SambaError();
  return true;
}

bool Samba::writeBuffer(std::uint32_t src_addr, std::uint32_t dst_addr, std::uint32_t size) {
  if (!fastMultiPageWrite_) return false;
  if (debugTrace_)
    std::printf("%s(scr_addr=%#x, dst_addr=%#x, size=%#x)\n", "writeBuffer", src_addr, dst_addr,
                size);
  char cmd[64];
  std::uint8_t reply[64];
  // Programming takes two commands: the first, with a size of 0, only names the source address and
  // is answered quickly; the second gives destination and size and starts the work, hence the long
  // wait. Both must be confirmed with "Y".
  int length = std::snprintf(cmd, sizeof(cmd), "Y%08X,0#", src_addr);
  sendCommand(cmd, static_cast<std::size_t>(length));
  readReply(reply, 3, Wait::shortReply);
  if (reply[0] != 'Y') throw SambaError();

  length = std::snprintf(cmd, sizeof(cmd), "Y%08X,%08X#", dst_addr, size);
  sendCommand(cmd, static_cast<std::size_t>(length));
  readReply(reply, 3, Wait::longOperation);
  if (reply[0] != 'Y') throw SambaError();
  return true;
}

std::uint16_t Samba::checksumBuffer(std::uint32_t start_addr, std::uint32_t size) {
  // Throws where the other extensions return false, because every 16-bit result could be a genuine
  // checksum.
  if (!checksumMemoryBuffer_) throw SambaError();
  if (debugTrace_)
    std::printf("%s(start_addr=%#x, size=%#x) = ", "checksumBuffer", start_addr, size);
  char cmd[64];
  const int length = std::snprintf(cmd, sizeof(cmd), "Z%08X,%08X#", start_addr, size);
  sendCommand(cmd, static_cast<std::size_t>(length));
  std::uint8_t reply[64];
  const std::size_t n = readReply(reply, 12, Wait::longOperation);
  if (reply[0] != 'Z' || n < 9) throw SambaError();
  // All eight digits must be there: a cut reply would give a wrong checksum.
  std::uint32_t value = 0;
  for (int i = 1; i <= 8; ++i) {
    const char c = static_cast<char>(reply[i]);
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else throw SambaError();
    value = (value << 4) | digit;
  }
  if (debugTrace_) std::printf("%x\n", value);
  // Eight digits are sent, but the checksum is the low half: "Z0000A1B2" gives 0xA1B2.
  return static_cast<std::uint16_t>(value);
}

void Samba::reset() {
  // Reads the chip ID again to choose the method, so the monitor must still be answering at this
  // point.
  switch (sorvanta_comm::chipReset(chipId())) {
    case sorvanta_comm::ChipReset::systemReset:
      writeWord(0xE000ED0C, 0x05FA0004);  // Cortex-M system reset request
      break;
    case sorvanta_comm::ChipReset::resetController:
      writeWord(0x400E1A00, 0xA500000D);  // reset controller: processor, peripherals, pin
      break;
    case sorvanta_comm::ChipReset::none:
      // Leaves without the pause, since nothing was written and no restart has to be waited for.
      return;
  }
  // Gives the chip time to restart. No reply is read, so returning does not prove that the reset
  // took place.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
