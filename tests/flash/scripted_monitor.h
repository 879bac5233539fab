// A monitor played by the test on the master side of a pseudo-terminal: it
// records every byte the client sends and answers each "#"-terminated
// command with whatever the test's responder returns. Word reads are served
// from a map so that handshakes can be scripted.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/pty_pair.h"

namespace flash_test {

class ScriptedMonitor {
 public:
  // Returns the reply for one command (text without "#"), or nullopt to fall
  // back to the default answers.
  using Responder = std::function<std::optional<std::string>(const std::string&)>;

  ScriptedMonitor() : thread_([this] { serve(); }) {}
  ~ScriptedMonitor() {
    stop_ = true;
    thread_.join();
  }

  const std::string& path() const { return pty_.path(); }

  void set_word(std::uint32_t address, std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_[address] = value;
  }
  void set_version(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = text;
  }
  void set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }
  void set_silent(bool silent) { silent_ = silent; }

  // A SAMD21G18A: Cortex-M0+ with the given device ID register.
  void be_samd21(std::uint32_t did = 0x10010305) {
    set_word(0x0, 0x20007FFC);
    set_word(0xE000ED00, 0x410CC601);
    set_word(0x41002018, did);
  }

  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }

 private:
  std::string answer(const std::string& command) {
    if (responder_) {
      if (auto reply = responder_(command)) return *reply;
    }
    if (command == "N") return "\n\r";
    if (command == "V") return version_;
    if ((command[0] == 'w' || command[0] == 'o') && command.size() >= 9) {
      const auto address = static_cast<std::uint32_t>(std::stoul(command.substr(1, 8), nullptr, 16));
      const std::uint32_t value = words_.count(address) ? words_[address] : 0;
      std::string bytes;
      for (int i = 0; i < (command[0] == 'w' ? 4 : 1); ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
      return bytes;
    }
    return {};
  }

  void serve() {
    std::string command;
    std::size_t raw_data_left = 0;  // bytes of an "S" transfer still to come
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char buffer[4096];
      const ssize_t n = ::read(pty_.master(), buffer, sizeof(buffer));
      if (n <= 0) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
          const char c = buffer[i];
          if (raw_data_left > 0) {
            --raw_data_left;
            continue;
          }
          if (c != '#') {
            command.push_back(c);
            continue;
          }
          if (!command.empty() && command[0] == 'S' && command.size() >= 18)
            raw_data_left = std::stoul(command.substr(10, 8), nullptr, 16);
          if (!command.empty() && !silent_) reply += answer(command);
          command.clear();
        }
      }
      if (!reply.empty()) pty_.write(reply);
    }
  }

  test_support::PtyPair pty_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> words_;
  std::string version_ = "v1.1 Nov 27 2009 11:08:37\n\r";
  Responder responder_;
  std::string received_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace flash_test
