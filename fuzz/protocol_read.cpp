// Feeds random bytes to a protocol's read through a real pseudo-terminal,
// then a well-formed frame, which must decode: no byte sequence may crash a
// decoder or leave it unable to take the next frame.
//
// Input: byte 0 picks the protocol version (mod 5), the rest is the stream.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocols/protocol_binary_encrypt.h"
#include "protocols/protocol_factory.h"
#include "serial/serial.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream has drained (and a line or frame cut short has been given up on)
// after this much silence; short, so that each input costs little.
constexpr std::uint32_t kReadTimeoutMs = 5;
constexpr std::size_t kMaxStreamBytes = 2048;  // well inside the pty's buffer

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "protocol_read: %s\n", what);
  std::abort();
}

struct Port {
  Port() {
    char name[256] = {};
    if (openpty(&master, &own_slave, name, nullptr, nullptr) != 0) fail("openpty");
    for (int fd : {master, own_slave}) {
      termios tio{};
      tcgetattr(fd, &tio);
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    serial = std::make_unique<serial::Serial>(
        name, 115200, serial::Timeout{serial::Timeout::max(), kReadTimeoutMs, 0, 100, 0});
  }

  // Writes `bytes` and waits (bounded) until the port can see all of them.
  void send(const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(master, bytes + done, size - done);
      if (n <= 0) fail("pty write");
      done += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < 400 && serial->available() < size; ++i) ::poll(nullptr, 0, 1);
  }

  int master = -1;
  int own_slave = -1;
  sorvanta_comm::SerialHolder serial;
};

// A key of the fuzzer's own and one 8-value frame enciphered under it
// (value i = 1000 * i + 56, key 00 01 .. 0F).
sorvanta_comm::ProtocolBinaryEncrypt::Cipher::Key fuzz_key() {
  sorvanta_comm::ProtocolBinaryEncrypt::Cipher::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

const Bytes kEncipheredFrame{0xFF, 0xFF, 0x08, 0x00, 0xae, 0x3f, 0xad, 0xb5, 0x93, 0x41, 0x28, 0x58,
                             0x13, 0x1d, 0x33, 0xf1, 0x7d, 0xf7, 0x75, 0x0e};
const std::vector<double> kEncipheredSample{56, 1056, 2056, 3056, 4056, 5056, 6056, 7056};
const Bytes kBinaryFrame{0xFF, 0xFF, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
const Bytes kTextFrame{'1', ',', '2', ',', '3', '\n'};
const std::vector<double> kSample{1, 2, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static Port port;
  if (size < 1) return 0;
  const int version = input[0] % 5;
  std::unique_ptr<sorvanta_comm::Protocol> protocol =
      version == 2 ? std::make_unique<sorvanta_comm::ProtocolBinaryEncrypt>(fuzz_key())
                   : sorvanta_comm::make_protocol(version);

  std::vector<double> data(1024, 0.0);
  port.send(input + 1, std::min(size - 1, kMaxStreamBytes));
  while (port.serial->available() > 0) protocol->read(data, port.serial);

  const bool text = version == 0 || version == 3;
  const Bytes& frame = text ? kTextFrame : version == 2 ? kEncipheredFrame : kBinaryFrame;
  port.send(frame.data(), frame.size());
  if (!protocol->read(data, port.serial)) fail("well-formed frame after the stream not decoded");
  if (data != (version == 2 ? kEncipheredSample : kSample)) fail("well-formed frame decoded wrong");
  return 0;
}
