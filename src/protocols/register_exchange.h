// Hand-over between a register call on the caller's thread and the replies
// that the reader thread decodes. Each side (read, write) has its own lock,
// condition and flags; whenever both locks are held, the read-side lock is
// taken first. The status is shared by both sides, so every change of it
// holds both locks and either side may read it under its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "serial/serial.h"
#include "timing/deadline.h"
#include "timing/interrupt.h"

namespace sorvanta_comm {

class RegisterExchange {
 public:
  static constexpr std::uint16_t kWaiting = 0xFFFF;
  static constexpr std::uint16_t kSuccess = 1;


  // Caller's thread: waits for its turn, sends `request` and waits for the
  // reply of that side, all within timeout_ms; a request that cannot be sent
  // is abandoned, not left outstanding. While waiting, `interrupt` runs at
  // least every kInterruptInterval with no lock of the exchange held; what
  // it throws leaves the request given up on, as a timeout does, and
  // propagates.
  template <typename Request>
  void send_read(serial::Serial& port, const Request& request, std::vector<std::uint8_t>& data,
                 std::int64_t timeout_ms, const InterruptCheck& interrupt = {}) {
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    Turn turn(*this, deadline, interrupt, "Register read timeout");
    begin_read();
    try {
      port.write(request);
    } catch (...) {
      abandon_read();
      throw;
    }
    finish_read(data, deadline, interrupt);
  }
  template <typename Request>
  void send_write(serial::Serial& port, const Request& request, std::int64_t timeout_ms,
                  const InterruptCheck& interrupt = {}) {
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    Turn turn(*this, deadline, interrupt, "Register write timeout");
    begin_write();
    try {
      port.write(request);
    } catch (...) {
      abandon_write();
      throw;
    }
    finish_write(deadline, interrupt);
  }

  // Any thread: every waiting call and every later one ends by throwing
  // `reason` (the owner's "closed" error). Idempotent: the first reason stays.
  void close(std::exception_ptr reason);

  // Reader thread: status := code, both sides answered and no longer
  // outstanding, all waiters woken.
  void complete_both(std::uint16_t code);
  // Reader thread: a register read reply; completes the read side only.
  void deliver_read_reply(const std::vector<std::uint8_t>& bytes);

 private:
  // Caller's thread, before sending a request: status := waiting, the side's
  // reply not arrived, its request outstanding.
  void begin_read();
  void begin_write();
  // A request that could not be sent is no longer outstanding.
  void abandon_read();
  void abandon_write();

  // The caller's turn, from its construction to its end: waits until no
  // other exchange runs, throwing `timeout_text` when the deadline passes
  // first and the close reason once closed.
  class Turn {
   public:
    Turn(RegisterExchange& exchange, const Deadline& deadline, const InterruptCheck& interrupt,
         const char* timeout_text);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RegisterExchange& exchange_;
  };

  // Caller's thread, after sending: waits until `deadline` for the reply.
  // Throws "Register read timeout" (data emptied) or "Register read error:
  // <status>"; on success data := the reply bytes.
  void finish_read(std::vector<std::uint8_t>& data, const Deadline& deadline,
                   const InterruptCheck& interrupt);
  // Throws "Register write timeout" or "Register write error: <status>".
  void finish_write(const Deadline& deadline, const InterruptCheck& interrupt);
  // Under a side's lock: throws the close reason once closed.
  void throw_if_closed() const;
  struct Side {
    std::mutex lock;
    std::condition_variable condition;
    bool reply_arrived = false;
    bool request_outstanding = false;
  };

  // Waits on `side` (its lock held by `guard`) until answered, no longer
  // outstanding, closed, or the deadline passed; true unless the deadline
  // passed first.
  bool wait_for_reply(Side& side, std::unique_lock<std::mutex>& guard, const Deadline& deadline,
                      const InterruptCheck& interrupt);
  void clear_replies();  // takes both locks

  Side read_side;
  Side write_side;
  std::vector<std::uint8_t> reply_bytes;
  std::uint16_t status = 0;
  std::exception_ptr closed_reason;  // set under both side locks and turn_lock

  std::mutex turn_lock;
  std::condition_variable turn_free;
  bool turn_taken = false;
};

}  // namespace sorvanta_comm
