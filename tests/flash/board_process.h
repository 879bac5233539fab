// Runs the simulated board (python -m sorvanta_comm_sim.board) as a child
// process and drives it through its control commands on stdin. Header-only
// so that benchmarks can use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Spawns a Python child with pipes on its stdin and stdout and turns the pair into a blocking
// request and reply channel. The constructor finds the source tree and interpreter, starts the
// child and takes its first output line as the string path() returns. From then on a control call
// writes one line and waits for one line back, so replies are matched to commands purely by order.
// The destructor closes the child's stdin, waits for it to exit and kills it if it lingers.
extern char** environ;

namespace flash_test {

// The source tree: $SORVANTA_SOURCE_DIR, else the first parent of the
// working directory that holds the simulator package.
inline std::filesystem::path source_dir() {
  // A set variable is returned without checking that the simulator package exists below it.
  if (const char* dir = std::getenv("SORVANTA_SOURCE_DIR")) return dir;
  for (auto dir = std::filesystem::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "python/sorvanta_comm_sim/board")) return dir;
    // The filesystem root is its own parent, so without this check the walk would loop there
    // forever.
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error("cannot find the source tree (set SORVANTA_SOURCE_DIR)");
}

// The interpreter for the simulator: $SORVANTA_PYTHON (set by ctest), else the
// project's .venv, else python3 on the PATH.
inline std::string python_program(const std::filesystem::path& root) {
  // An empty variable counts as unset here, unlike in source_dir().
  if (const char* python = std::getenv("SORVANTA_PYTHON"); python && *python) return python;
  const auto venv = root / ".venv/bin/python";
  return std::filesystem::exists(venv) ? venv.string() : "python3";
}

class BoardProcess {
 public:
  explicit BoardProcess(const std::vector<std::string>& args) {
    const auto root = source_dir();
    const std::string python = python_program(root);

    std::vector<std::string> argv_text = {python, "-m", "sorvanta_comm_sim.board"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into these strings, so argv_text must be complete before this loop and
    // stay alive until the spawn.
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    // Drops an inherited PYTHONPATH so that the entry added below is the sole one and the child
    // imports the simulator from this tree.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("PYTHONPATH=" + (root / "python").string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of the
    // write end of its own stdin, closing control_ would never give it end of file.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so 0 and 1 survive the exec while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has just closed its copies of the child's ends. With the write end still open
    // here, a dead child would not show as end of file on replies_.
    control_ = to_child[1];
    replies_ = from_child[0];
    if (rc != 0) {
      // The pid is unspecified after a failed spawn; -1 makes reap() return at once. The
      // destructor does not run when a constructor throws, hence the explicit cleanup().
      pid_ = -1;
      cleanup();
      throw std::runtime_error("cannot start the simulated board");
    }
    path_ = read_line(std::chrono::seconds(20));
    if (path_.empty()) {
      cleanup();
      throw std::runtime_error("simulated board did not start");
    }
  }

  ~BoardProcess() { cleanup(); }
  // The pid and both descriptors have one owner; a copy would close and reap them a second time.
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  const std::string& path() const { return path_; }

  // Sends one control line; returns what follows "ok " in the reply.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("simulated board: control write failed");
    const std::string reply = read_line(std::chrono::seconds(20));
    // A timeout or a closed pipe arrives here as an empty reply, which fails this test and throws
    // too.
    if (reply.rfind("ok", 0) != 0) throw std::runtime_error("simulated board: " + reply);
    // "ok 0x10" gives "0x10"; a bare "ok" gives an empty string.
    return reply.size() > 3 ? reply.substr(3) : std::string();
  }

  std::uint32_t peek(std::uint32_t address) {
    // Base 0 lets the reply be decimal or prefixed with 0x.
    return static_cast<std::uint32_t>(std::stoul(command("peek " + std::to_string(address)), nullptr, 0));
  }
  void poke(std::uint32_t address, std::uint32_t value) {
    command("poke " + std::to_string(address) + " " + std::to_string(value));
  }

  // The whole flash array as the board holds it now.
  std::vector<std::uint8_t> flash() {
    // The pid in the name keeps boards that run at the same time from sharing a dump file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("board_flash_" + std::to_string(pid_) + ".bin");
    command("dump " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    return data;
  }

  std::string stats() { return command("stats"); }

  // The integer after "key": in the stats JSON (true/false as 1/0).
  long stat(const std::string& key) { return json_number(stats(), key); }

  static long json_number(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json);
    // Skips two quotes, a colon and a space besides the key: for "resets" the value starts 6 + 4 =
    // 10 characters after the match.
    const auto value = json.substr(at + key.size() + 4);
    if (value.rfind("true", 0) == 0) return 1;
    if (value.rfind("false", 0) == 0 || value.rfind("null", 0) == 0) return 0;
    return std::stol(value);
  }

  // The text of the JSON list after "key": (e.g. "[1, 3]").
  std::string stat_list(const std::string& key) {
    const auto json = stats();
    const auto at = json.find("\"" + key + "\": [");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json);
    // The same offset lands on the opening bracket. The text ends at the first closing bracket, so
    // this suits flat lists.
    const auto start = at + key.size() + 4;
    return json.substr(start, json.find(']', start) - start + 1);
  }

  // Ends the board (as unplugging it would) and waits for the process.
  void finish() {
    if (control_ >= 0) {
      ::close(control_);
      control_ = -1;
    }
    reap();
  }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    // Fixed once, so output that arrives in pieces does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read may bring part of a line or several lines; what follows the newline stays in
      // pending_ for the next call.
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{replies_, POLLIN, 0};
      // Zero means the time ran out and a negative result may be an interrupted call; both go back
      // to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(replies_, buffer, sizeof(buffer));
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void reap() {
    if (pid_ <= 0) return;
    // 500 tries 10 ms apart give the child about five seconds to exit by itself before SIGKILL.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void cleanup() {
    // The child is reaped before its output pipe closes, so it can still write while shutting
    // down.
    finish();
    if (replies_ >= 0) {
      ::close(replies_);
      replies_ = -1;
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int replies_ = -1;
  std::string path_;
  std::string pending_;
};

}  // namespace flash_test
