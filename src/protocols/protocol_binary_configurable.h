// Version 4: the binary stream of version 1 plus register requests from the
// host and register read replies (FB FF) and status replies (FA FF) from the
// sensor mixed into the sample frames.
#pragma once

#include "protocols/protocol_binary.h"
#include "protocols/register_exchange.h"

namespace sorvanta_comm {

class ProtocolBinaryConfigurable : public ProtocolBinary {
 public:
  static constexpr std::uint16_t kReadHeader = 0xFFFB;
  static constexpr std::uint16_t kWriteHeader = 0xFFFC;
  static constexpr std::uint16_t kStatusHeader = 0xFFFA;
  // Status codes of incomplete replies.
  static constexpr std::uint16_t kShortData = 405;
  static constexpr std::uint16_t kNoCount = 406;
  static constexpr std::uint16_t kNoId = 407;
  static constexpr std::uint16_t kNoAddress = 408;
  static constexpr std::uint16_t kNoCode = 409;
  // The count word of a write request bounds the data it can carry.
  static constexpr std::size_t kMaxWriteBytes = 0xFFFF;

  // True only for a sample frame; replies are consumed here and yield false.
  bool read(std::vector<double>& data, SerialHolder& serial) override;
  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     SerialHolder& serial, std::int64_t timeout) override;
  // Throws "Register write data is longer than 65535 bytes" (nothing sent)
  // for data the count word cannot describe.
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, SerialHolder& serial,
                      std::int64_t timeout) override;
  // Completes a waiting request of either side with `code` as its status.
  void notify_error(std::uint16_t code);

 private:
  // Reads a little-endian word into `word`; false when it came incomplete.
  bool read_word(SerialHolder& serial, std::uint16_t& word);
  void decode_read_reply(SerialHolder& serial);
  void decode_status_reply(SerialHolder& serial);

  RegisterExchange exchange;
};

}  // namespace sorvanta_comm
