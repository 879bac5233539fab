/*
 * Lets one thread wait for a register reply that another thread delivers. A Turn admits one
 * request at a time; begin_read or begin_write arms a side, and finish_read or finish_write blocks
 * until a reply, a status, a close or the deadline ends the wait. Both sides share one status, so
 * it is written under both locks and may be read under either. Locks are taken in the order
 * turn_lock, read side, write side.
 */
#include "protocols/register_exchange.h"

#include <stdexcept>
#include <string>

namespace sorvanta_comm {
namespace {

// Holds both locks, always taken read side first.
class BothSides {
 public:
  BothSides(std::mutex& read_lock, std::mutex& write_lock) : read_(read_lock), write_(write_lock) {}

 private:
  // Declaration order decides the locking order, whatever the initializer list says. Swapping
  // these members could deadlock with finish_read, which takes the write lock while holding the
  // read lock.
  std::lock_guard<std::mutex> read_;
  std::lock_guard<std::mutex> write_;
};

}  // namespace

RegisterExchange::Turn::Turn(RegisterExchange& exchange, const Deadline& deadline,
                             const InterruptCheck& interrupt, const char* timeout_text)
    : exchange_(exchange) {
  std::unique_lock guard(exchange.turn_lock);
  const bool free = deadline.wait(
      exchange.turn_free, guard, [&] { return !exchange.turn_taken || exchange.closed_reason; },
      interrupt);
  // Tested before the timeout, so a closed exchange reports its reason even when the deadline has
  // passed too.
  if (exchange.closed_reason) std::rethrow_exception(exchange.closed_reason);
  if (!free) throw std::runtime_error(timeout_text);
  // Set only after both throws: a Turn whose constructor throws is never destroyed, so it could
  // not give the turn back.
  exchange.turn_taken = true;
}

RegisterExchange::Turn::~Turn() {
  {
    std::lock_guard guard(exchange_.turn_lock);
    exchange_.turn_taken = false;
  }
  // Only one waiter can take the freed turn. The lock is released first, so that waiter does not
  // wake just to block on it.
  exchange_.turn_free.notify_one();
}

void RegisterExchange::close(std::exception_ptr reason) {
  {
    std::lock_guard turn(turn_lock);
    // Turn reads closed_reason under turn_lock and the reply waits read it under their side's
    // lock, so all three are held here. Otherwise a waiter could test its condition, miss the
    // change and sleep through the notification.
    BothSides both(read_side.lock, write_side.lock);
    // The first reason is kept; later calls only wake the waiters again.
    if (!closed_reason) closed_reason = std::move(reason);
  }
  turn_free.notify_all();
  read_side.condition.notify_all();
  write_side.condition.notify_all();
}

// Takes no lock itself; the caller must hold one of those that close takes.
void RegisterExchange::throw_if_closed() const {
  if (closed_reason) std::rethrow_exception(closed_reason);
}

// Must run before the request is sent: it clears reply_arrived, so running it afterwards could
// wipe out a quick reply.
void RegisterExchange::begin_read() {
  BothSides both(read_side.lock, write_side.lock);
  status = kWaiting;
  read_side.reply_arrived = false;
  read_side.request_outstanding = true;
}

void RegisterExchange::begin_write() {
  BothSides both(read_side.lock, write_side.lock);
  status = kWaiting;
  write_side.reply_arrived = false;
  write_side.request_outstanding = true;
}

void RegisterExchange::abandon_read() {
  std::lock_guard guard(read_side.lock);
  read_side.request_outstanding = false;
}

void RegisterExchange::abandon_write() {
  std::lock_guard guard(write_side.lock);
  write_side.request_outstanding = false;
}

bool RegisterExchange::wait_for_reply(Side& side, std::unique_lock<std::mutex>& guard,
                                      const Deadline& deadline, const InterruptCheck& interrupt) {
  const auto answered = [&] {
    return side.reply_arrived || !side.request_outstanding || closed_reason;
  };
  return deadline.wait(side.condition, guard, answered, interrupt);
}

void RegisterExchange::clear_replies() {
  BothSides both(read_side.lock, write_side.lock);
  read_side.reply_arrived = false;
  write_side.reply_arrived = false;
}

void RegisterExchange::finish_read(std::vector<std::uint8_t>& data, const Deadline& deadline,
                                   const InterruptCheck& interrupt) {
  std::unique_lock guard(read_side.lock);
  bool answered = false;
  try {
    answered = wait_for_reply(read_side, guard, deadline, interrupt);
    // A reply that arrived before the close still counts; the reason is thrown only when there is
    // none.
    if (!read_side.reply_arrived) throw_if_closed();
  } catch (...) {
    // Interrupted or closed: given up on, exactly as when the deadline passes.
    read_side.request_outstanding = false;
    guard.unlock();
    data.clear();
    throw;
  }
  read_side.request_outstanding = false;
  if (!answered) {
    guard.unlock();
    data.clear();
    throw std::runtime_error("Register read timeout");
  }
  if (status != kSuccess) {
    // Copied under the lock, because status may change as soon as it is released.
    const std::uint16_t code = status;
    guard.unlock();
    // Unlike a timeout or a close, an error status leaves data as the caller passed it.
    throw std::runtime_error("Register read error: " + std::to_string(code));
  }
  data = reply_bytes;
  std::lock_guard write_guard(write_side.lock);  // read side first, as everywhere
  read_side.reply_arrived = false;
  write_side.reply_arrived = false;
}

void RegisterExchange::finish_write(const Deadline& deadline, const InterruptCheck& interrupt) {
  std::unique_lock guard(write_side.lock);
  bool answered = false;
  try {
    answered = wait_for_reply(write_side, guard, deadline, interrupt);
    if (!write_side.reply_arrived) throw_if_closed();
  } catch (...) {
    write_side.request_outstanding = false;  // given up on, as on a timeout
    throw;
  }
  write_side.request_outstanding = false;
  if (!answered) {
    guard.unlock();
    throw std::runtime_error("Register write timeout");
  }
  const std::uint16_t code = status;
  // Clearing the read side's flag needs its lock, which comes first.
  guard.unlock();
  // On an error the reply flags stay set; begin_write clears its own before the next wait.
  if (code != kSuccess) throw std::runtime_error("Register write error: " + std::to_string(code));
  clear_replies();
}

// Answers both sides, as a status reply carries no address or id to tell which request it belongs
// to. Code 405, for example, makes a waiting finish_read throw "Register read error: 405".
void RegisterExchange::complete_both(std::uint16_t code) {
  {
    BothSides both(read_side.lock, write_side.lock);
    status = code;
    for (Side* side : {&read_side, &write_side}) {
      side->reply_arrived = true;
      side->request_outstanding = false;
    }
  }
  read_side.condition.notify_all();
  write_side.condition.notify_all();
}

// Wakes the read side only and leaves request_outstanding for finish_read to clear. The write lock
// is needed as well because status is shared.
void RegisterExchange::deliver_read_reply(const std::vector<std::uint8_t>& bytes) {
  {
    BothSides both(read_side.lock, write_side.lock);
    status = kSuccess;
    reply_bytes = bytes;
    read_side.reply_arrived = true;
  }
  read_side.condition.notify_all();
}

}  // namespace sorvanta_comm
