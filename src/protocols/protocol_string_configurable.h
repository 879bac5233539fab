// Version 3: the text stream of version 0 plus register requests from the
// host ("r" / "w" lines) and reply lines from the sensor ("O", "E", "R"/"r")
// mixed into the sample lines.
#pragma once

#include "protocols/protocol_string.h"
#include "protocols/register_exchange.h"

namespace sorvanta_comm {

class ProtocolStringConfigurable : public ProtocolString {
 public:
  ProtocolStringConfigurable();

  // Reply lines are handed to the waiting register call and yield false.
  bool read(std::vector<double>& data, SerialHolder& serial) override;
  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     SerialHolder& serial, std::int64_t timeout) override;
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, SerialHolder& serial,
                      std::int64_t timeout) override;
  // Completes a waiting request of either side with `code` as its status.
  void notify_error(std::uint16_t code);

  // Status codes of malformed read replies.
  static constexpr std::uint16_t kUnreadableField = text_format::kUnreadableField;
  static constexpr std::uint16_t kWrongFieldCount = text_format::kWrongFieldCount;

 private:
  RegisterExchange exchange;
};

}  // namespace sorvanta_comm
