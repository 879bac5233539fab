// A boot monitor reduced to what the flashing context needs from the link:
// it answers the handshake (binary mode, chip ID words, version text), word
// and byte reads from a fixed word map, and swallows uploads. Runs on a
// native thread at the master side of a pty.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace flasher_support {

// Chip ID words as a SAMD21G18A presents them: a Cortex-M0+ core and the
// device identification register.
inline std::map<std::uint32_t, std::uint32_t> samd21_words() {
  return {{0x00000000, 0x20008000}, {0xE000ED00, 0x410CC601}, {0x41002018, 0x10010005}};
}

// A chip the handshake accepts but no controller exists for.
inline std::map<std::uint32_t, std::uint32_t> unsupported_words() {
  return {{0x00000000, 0x20008000}, {0xE000ED00, 0}, {0x400E0740, 0x10010100}};
}

class MonitorScript {
 public:
  MonitorScript(std::string version, std::map<std::uint32_t, std::uint32_t> words)
      : version_(std::move(version)), words_(std::move(words)), thread_([this] { serve(); }) {}
  ~MonitorScript() {
    stop_ = true;
    thread_.join();
  }
  MonitorScript(const MonitorScript&) = delete;
  MonitorScript& operator=(const MonitorScript&) = delete;

  const std::string& path() const { return pty_.path(); }

  std::uint32_t word(std::uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return word_locked(address);
  }

  // Word writes get no reply, so the host may return before the monitor has
  // seen them: wait (up to a second) for the word to take `value`, and
  // return what it holds then.
  std::uint32_t await_word(std::uint32_t address, std::uint32_t value) {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return word_locked(address) == value; });
    return word_locked(address);
  }

 private:
  static constexpr std::uint32_t kNvmStatus = 0x41004018;
  static constexpr std::uint32_t kNvmErrorFlags = 0x1C;

  std::uint32_t word_locked(std::uint32_t address) const {
    const auto it = words_.find(address);
    return it == words_.end() ? 0 : it->second;
  }
  void reply(const std::string& text) { pty_.write(text); }
  void reply_word(std::uint32_t value, std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    reply(out);
  }

  void command(const std::string& text) {
    unsigned address = 0, value = 0;
    const char letter = text.empty() ? 0 : text[0];
    const int fields = std::sscanf(text.c_str() + 1, "%x,%x", &address, &value);
    switch (letter) {
      case 'N': reply("\n\r"); break;
      case 'V': reply(version_ + "\n\r"); break;
      case 'w': reply_word(word(address), 4); break;
      case 'o': reply_word(word(address), 1); break;
      case 'W':
        if (fields == 2) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The NVM controller's error flags clear where ones are written.
          if (address == kNvmStatus)
            words_[address] &= ~(value & kNvmErrorFlags);
          else
            words_[address] = value;
          written_.notify_all();
        }
        break;
      case 'S': swallow_ = value; break;
      case 'X': reply("X\n\r"); break;
      case 'R': reply(std::string(value, '\0')); break;
      default: break;
    }
  }

  void serve() {
    std::string pending;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char chunk[4096];
      const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (swallow_ > 0) {
          --swallow_;
          continue;
        }
        if (chunk[i] != '#') {
          pending.push_back(chunk[i]);
          continue;
        }
        command(pending);
        pending.clear();
      }
    }
  }

  test_support::PtyPair pty_;
  std::string version_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> words_;
  std::condition_variable written_;
  std::size_t swallow_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace flasher_support
