// Version 4: the binary stream of version 1 plus register requests from the
// host and register read replies (FB FF) and status replies (FA FF) from the
// sensor mixed into the sample frames.
#pragma once

#include "protocols/protocol_binary.h"
#include "protocols/register_exchange.h"

namespace sorvanta_comm {

class ProtocolBinaryConfigurable : public ProtocolBinary {
 public:
  static constexpr std::uint16_t kReadHeader = binary_format::kReadReplyHeader;
  static constexpr std::uint16_t kWriteHeader = binary_format::kWriteRequestHeader;
  static constexpr std::uint16_t kStatusHeader = binary_format::kStatusHeader;
  // Status codes of incomplete replies.
  static constexpr std::uint16_t kShortData = binary_format::kShortData;
  static constexpr std::uint16_t kNoCount = binary_format::kNoCount;
  static constexpr std::uint16_t kNoId = binary_format::kNoId;
  static constexpr std::uint16_t kNoAddress = binary_format::kNoAddress;
  static constexpr std::uint16_t kNoCode = binary_format::kNoCode;
  static constexpr std::size_t kMaxWriteBytes = binary_format::kMaxWriteBytes;

  ProtocolBinaryConfigurable();

  // read (inherited) is true only for a sample frame; replies are handed to
  // the waiting register call and yield false.
  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     SerialHolder& serial, std::int64_t timeout) override;
  // Throws "Register write data is longer than 65535 bytes" (nothing sent)
  // for data the count word cannot describe.
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, SerialHolder& serial,
                      std::int64_t timeout) override;
  // Completes a waiting request of either side with `code` as its status.
  void notify_error(std::uint16_t code);

 protected:
  void take_reply(StreamDecoder::Event event) override;

 private:
  RegisterExchange exchange;
};

}  // namespace sorvanta_comm
