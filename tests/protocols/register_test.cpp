/*
 * Checks how the configurable text and binary protocols read and write sensor registers over a pty
 * while sample frames keep streaming. Two flavour records hold the requests and replies in wire
 * form, and a rig puts a protocol between a simulated sensor, which answers from its own thread,
 * and a thread that keeps calling read. A register call sends its request and waits on the test
 * thread, while the reply comes in through that reader, so the reader has to be running for a call
 * to be answered. The tests compare error text, returned data, elapsed time, the requests the
 * sensor took and the samples decoded meanwhile.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocols/protocol_binary_configurable.h"
#include "protocols/protocol_string_configurable.h"
#include "simulated_sensor.h"

namespace protocol_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sorvanta_comm::Protocol;

// One configurable protocol, its wire, and the requests its tests make.
struct Flavour {
  const char* name;
  Wire wire;
  std::function<std::unique_ptr<Protocol>()> make;
  std::uint16_t address, id;
  Bytes read_request;    // for read_register(address, id)
  Bytes write_data;      // written by write_register(address, id)
  Bytes write_request;
  Bytes success_reply;   // completes a write (and, as a quirk, a read)
  Bytes read_reply;      // answers the read with the bytes below
  Bytes read_reply_bytes;
  Bytes other_read_reply;  // answers with other_read_reply_bytes
  Bytes other_read_reply_bytes;
};

// The third field counts bytes, not digits: 01AB is four digits under a count of 2, and a read
// request carries 0 there. The two read replies differ in length and content, so a test can tell
// from the data which of them answered.
const Flavour kText{
    "text", Wire::text, [] { return std::make_unique<sorvanta_comm::ProtocolStringConfigurable>(); },
    5, 3, bytes_of("r5,3,0\n"),
    hex("01 AB"), bytes_of("w5,3,2,01AB\n"),
    bytes_of("OK\n"),
    bytes_of("r5,3,2,0AFF\n"), hex("0A FF"),
    bytes_of("R5,3,3,c0ffee\n"), hex("C0 FF EE"),
};

// Words travel low byte first: address 0x0102 is 02 01 and a count of 3 is 03 00. A request
// without data is 8 bytes, so the write request is 8 + 3 = 11. The second read reply names address
// 9 and id 9, not the ones asked for, and a waiting read still accepts it: replies are not matched
// to requests by address.
const Flavour kBinary{
    "binary", Wire::binary, [] { return std::make_unique<sorvanta_comm::ProtocolBinaryConfigurable>(); },
    0x0102, 7, hex("FB FF 02 01 07 00 00 00"),
    hex("10 20 30"), hex("FC FF 02 01 07 00 03 00 10 20 30"),
    hex("FA FF 01 00"),
    hex("FB FF 02 01 07 00 02 00 AA 55"), hex("AA 55"),
    hex("FB FF 09 00 09 00 03 00 C0 FF EE"), hex("C0 FF EE"),
};

const Flavour* const kFlavours[] = {&kText, &kBinary};

// A protocol on a pty with a streaming sensor and a running reader thread.
struct Rig {
  // The threads depend on the declaration order of the members. The port and the protocol exist
  // before the sensor and reader threads start, and on destruction the reader is joined first,
  // then the sensor, before the protocol and the port they use go away.
  Rig(const Flavour& flavour, Responder responder)
      : protocol(flavour.make()),
        sensor(port.pty, flavour.wire, std::move(responder)),
        reader(*protocol, port.serial) {}

  PortFixture port;
  std::unique_ptr<Protocol> protocol;
  SimulatedSensor sensor;
  Reader reader;
};

// The lambda keeps its own copy of the reply and returns a fresh one per request, so one rig can
// answer several requests alike.
Responder always(Reply reply) {
  return [reply](const Bytes&) { return std::optional<Reply>(reply); };
}
Responder silence() {
  return [](const Bytes&) { return std::optional<Reply>(); };
}

// Runs `call`, returning its error text ("" when it succeeded).
std::string error_of(const std::function<void()>& call) {
  // Only std::runtime_error becomes text. An exception of another type passes through and fails
  // the test instead of being compared.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  // Left empty, this also makes run_read_cases compare the data; with an error text the data is
  // not looked at.
  std::string error{};  // "" for success
  Bytes data{};         // on success
  std::chrono::milliseconds quiet_after{0};
};

void run_read_cases(const Flavour& flavour, const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(flavour.name) + ": " + c.name);
    Rig rig(flavour, always({c.reply, 20ms, c.quiet_after}));
    // The stale byte makes a successful read of no data prove that the vector was emptied.
    Bytes data{0x99};
    const std::string error = error_of([&] {
      // The 2000 ms limit outlasts the 20 ms delay plus the longest silence of 300 ms, so an
      // expected error comes from the reply and not from the wait running out.
      rig.protocol->read_register(flavour.address, flavour.id, data, rig.port.serial, 2000);
    });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(data, c.data);
    }
    // Exactly one request: a refused reply does not make the protocol ask again.
    EXPECT_EQ(rig.sensor.requests(), std::vector<Bytes>{flavour.read_request});
    EXPECT_GT(rig.reader.samples(), 0);
    EXPECT_EQ(rig.reader.wrong_samples(), 0);
  }
}

void run_write_cases(const Flavour& flavour, const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(flavour.name) + ": " + c.name);
    Rig rig(flavour, always({c.reply, 20ms, c.quiet_after}));
    const std::string error = error_of([&] {
      rig.protocol->write_register(flavour.address, flavour.id, flavour.write_data, rig.port.serial, 2000);
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rig.sensor.requests(), std::vector<Bytes>{flavour.write_request});
    EXPECT_EQ(rig.reader.wrong_samples(), 0);
  }
}

// A good reply has four fields, the last of them empty for a count of 0, and two digits per
// counted byte. With a count of 2 and only three digits, the count itself is reported as the
// error. Codes are kept in 16 bits, so ERR65543 gives 65543 - 65536 = 7.
TEST(TextRegisters, ReadReplies) {
  run_read_cases(kText, {
      {"data", bytes_of("r5,3,2,0AFF\n"), "", hex("0A FF")},
      {"upper-case R, lower-case digits", bytes_of("R5,3,2,0aff\n"), "", hex("0A FF")},
      {"no data", bytes_of("r5,3,0,\n"), "", {}},
      {"one digit short", bytes_of("r5,3,2,0AF\n"), "Register read error: 2"},
      {"three fields", bytes_of("r5,3,2\n"), "Register read error: 406"},
      {"five fields", bytes_of("r5,3,2,0AFF,1\n"), "Register read error: 406"},
      {"id not a number", bytes_of("r5,x,2,0AFF\n"), "Register read error: 404"},
      {"count out of range", bytes_of("r5,3,99999999999,00\n"), "Register read error: 404"},
      // A wrong length under a count of 1 must not read as success.
      {"count 1, wrong length", bytes_of("r5,3,1,0\n"), "Register read error: 404"},
      {"error code", bytes_of("ERR7\n"), "Register read error: 7"},
      {"error without code", bytes_of("E\n"), "Register read error: 0"},
      {"error code modulo 65536", bytes_of("ERR65543\n"), "Register read error: 7"},
  });
}

// A write is judged by the status its reply leaves, and 1 means success on both wires. ERR1
// therefore completes a write just as OK does, like the binary status FA FF 01 00.
TEST(TextRegisters, WriteReplies) {
  run_write_cases(kText, {
      {"OK", bytes_of("OK\n"), ""},
      {"lone O", bytes_of("O\n"), ""},
      {"error code", bytes_of("ERR7\n"), "Register write error: 7"},
      {"error without code", bytes_of("E\n"), "Register write error: 0"},
      {"error code 1 is success", bytes_of("ERR1\n"), ""},
  });
}

// The error code tells which part was missing: 408 the address, 407 the id, 406 the count, 405 the
// data and 409 the status word. The 300 ms of silence outlast the port's 100 ms read deadline;
// without them the FF FF of the next sample frame would fill the gap.
TEST(BinaryRegisters, ReadReplies) {
  // A reply cut short is followed by silence, so the host's read deadline cuts it.
  run_read_cases(kBinary, {
      {"data", hex("FB FF 02 01 07 00 02 00 AA 55"), "", hex("AA 55")},
      {"no data", hex("FB FF 02 01 07 00 00 00"), "", {}},
      {"status code", hex("FA FF 05 00"), "Register read error: 5"},
      {"cut in the address", hex("FB FF 02"), "Register read error: 408", {}, 300ms},
      {"cut after the address", hex("FB FF 02 01"), "Register read error: 407", {}, 300ms},
      {"cut after the id", hex("FB FF 02 01 07 00 02"), "Register read error: 406", {}, 300ms},
      {"data short", hex("FB FF 02 01 07 00 02 00 AA"), "Register read error: 405", {}, 300ms},
      {"status cut", hex("FA FF 05"), "Register read error: 409", {}, 300ms},
  });
}

TEST(BinaryRegisters, WriteReplies) {
  run_write_cases(kBinary, {
      {"success", hex("FA FF 01 00"), ""},
      {"status code", hex("FA FF 05 00"), "Register write error: 5"},
      {"status cut", hex("FA FF 05"), "Register write error: 409", {}, 300ms},
  });
}

TEST(Registers, SilenceTimesOutWithDataEmptied) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    Rig rig(*flavour, silence());
    Bytes data{1, 2, 3};
    auto start = Clock::now();
    EXPECT_EQ(error_of([&] {
                rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 150);
              }),
              "Register read timeout");
    auto waited = Clock::now() - start;
    // The lower bound is exact because both ends are taken from the steady clock; the upper one is
    // wide so that a loaded machine still passes.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(data.empty());

    start = Clock::now();
    EXPECT_EQ(error_of([&] {
                rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                             rig.port.serial, 150);
              }),
              "Register write timeout");
    waited = Clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    // Both requests did go out, once each and in order, so the timeouts came from the missing
    // replies and not from a failed send.
    EXPECT_EQ(rig.sensor.requests(), (std::vector<Bytes>{flavour->read_request, flavour->write_request}));
  }
}

TEST(Registers, TimeoutBelowOneIsRefusedAndNothingIsSent) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    Rig rig(*flavour, always({flavour->read_reply}));
    Bytes data;
    // The lowest 64-bit value shows that the limit is refused before it is turned into a deadline,
    // where it could overflow.
    for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
      EXPECT_EQ(error_of([&] {
                  rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, timeout);
                }),
                "Timeout must be greater than 0 ms");
      EXPECT_EQ(error_of([&] {
                  rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                               rig.port.serial, timeout);
                }),
                "Timeout must be greater than 0 ms");
    }
    // Gives the sensor thread time to pick up bytes sent by mistake. The check uses the raw bytes,
    // since a partial request would not show up among the complete ones.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rig.sensor.received().empty());
  }
}

TEST(Registers, HugeTimeoutWaitsForTheReply) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    Rig rig(*flavour, [flavour](const Bytes& request) {
      const bool is_read = request == flavour->read_request;
      return std::optional<Reply>({is_read ? flavour->read_reply : flavour->success_reply, 200ms});
    });
    // Added to the current time, this many milliseconds exceeds what a 64-bit nanosecond clock can
    // hold. A wrapped deadline would lie in the past and end the wait at once, long before the
    // reply due after 200 ms.
    const auto huge = std::numeric_limits<std::int64_t>::max();
    Bytes data;
    auto start = Clock::now();
    EXPECT_EQ(error_of([&] {
                rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, huge);
              }),
              "");
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(data, flavour->read_reply_bytes);
    start = Clock::now();
    EXPECT_EQ(error_of([&] {
                // One less than the maximum is just as far out of range, so handling the maximum
                // alone as a special value would not be enough.
                rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                             rig.port.serial, huge - 1);
              }),
              "");
    EXPECT_GE(Clock::now() - start, 200ms);
  }
}

TEST(Registers, LateReplyDoesNotAnswerTheNextRequest) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    // Declared before the rig so that it outlives the sensor thread, which uses it by reference
    // until the rig is destroyed.
    int request_count = 0;
    Rig rig(*flavour, [&](const Bytes&) {
      ++request_count;  // sensor thread only
      if (request_count == 1) return std::optional<Reply>({flavour->other_read_reply, 250ms});
      return std::optional<Reply>({flavour->read_reply, 10ms});
    });
    Bytes data{7};
    EXPECT_EQ(error_of([&] {
                // The wait ends at 100 ms and the reply is sent at 250 ms, so it arrives with no
                // request outstanding.
                rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 100);
              }),
              "Register read timeout");
    EXPECT_TRUE(data.empty());
    // The late reply lands meanwhile: sent, then read by the reader thread.
    for (int i = 0; i < 1000 && rig.sensor.replies_sent() < 1; ++i) std::this_thread::sleep_for(5ms);
    // The counter rises after the bytes are written, so it is checked before waiting for the pty
    // to be drained; the other way round, the pty could count as drained before the reply was in
    // it.
    ASSERT_EQ(rig.sensor.replies_sent(), 1);
    ASSERT_TRUE(rig.port.pty.wait_until_read(5s));
    EXPECT_EQ(error_of([&] {
                rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 2000);
              }),
              "");
    // The two replies carry different data, so a late one kept for this request would show up
    // here.
    EXPECT_EQ(data, flavour->read_reply_bytes);
    EXPECT_EQ(rig.reader.wrong_samples(), 0);
  }
}

// A bare success status has no data of its own, so the read returns the bytes the protocol still
// holds from the last read reply.
TEST(Registers, SuccessStatusCompletesAReadWithThePreviousReply) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    bool first = true;
    Rig rig(*flavour, [&](const Bytes&) {
      const Bytes reply = first ? flavour->other_read_reply : flavour->success_reply;
      first = false;
      return std::optional<Reply>({reply, 10ms});
    });
    Bytes data;
    rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 2000);
    EXPECT_EQ(data, flavour->other_read_reply_bytes);
    // Emptied so that the bytes compared below must come from the protocol and not from the first
    // call.
    data.clear();
    rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 2000);
    EXPECT_EQ(data, flavour->other_read_reply_bytes);
  }
}

TEST(Registers, ReadRepliesLeaveWritesAlone) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    {
      // The read reply arrives well within the 200 ms, so the timeout shows that it does not
      // complete a write.
      Rig rig(*flavour, always({flavour->read_reply, 10ms}));
      EXPECT_EQ(error_of([&] {
                  rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                               rig.port.serial, 200);
                }),
                "Register write timeout");
    }
    // A read reply right behind the write's reply sets the shared status while
    // the woken write reads it: under TSan this proves the status is guarded
    // for both sides.
    Bytes replies = flavour->success_reply;
    replies.insert(replies.end(), flavour->read_reply.begin(), flavour->read_reply.end());
    Rig rig(*flavour, always({replies, 10ms}));
    // Repeated to give the two threads many chances to overlap. The trailing read reply of one
    // round may also come in during the next write, which must still succeed.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(error_of([&] {
                  rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                               rig.port.serial, 1000);
                }),
                "");
    }
  }
}

TEST(Registers, SamplesKeepFlowingWhileARequestWaits) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    Rig rig(*flavour, always({flavour->read_reply, 300ms}));
    // Lets the stream get going, so that the count taken next is compared with a steady flow.
    std::this_thread::sleep_for(30ms);
    const int before = rig.reader.samples();
    Bytes data;
    rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 5000);
    EXPECT_EQ(data, flavour->read_reply_bytes);
    // About 100 frames fit into the wait; asking for 20 leaves room for slow scheduling but still
    // fails if the waiting request holds up the reader.
    EXPECT_GE(rig.reader.samples() - before, 20);  // a frame every 3 ms for 300 ms
    EXPECT_EQ(rig.reader.wrong_samples(), 0);
  }
}

TEST(Registers, InterruptedRequestIsGivenUpAsATimeoutIs) {
  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };
  const auto huge = std::numeric_limits<std::int64_t>::max();
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    // Atomic because the sensor thread counts while the test thread reads the total at the end.
    std::atomic<int> requests{0};
    // The first read and the first write are never answered.
    Rig rig(*flavour, [&, flavour](const Bytes& request) {
      const int n = ++requests;
      // Request 1 is the interrupted read, 2 the read after it, 3 the interrupted write and 4 the
      // write after it.
      if (n == 1 || n == 3) return std::optional<Reply>();
      const bool is_read = request == flavour->read_request;
      return std::optional<Reply>({is_read ? flavour->read_reply : flavour->success_reply, 10ms});
    });
    int checks = 0;
    const auto due = Clock::now() + 150ms;
    // The check runs on the thread that waits in the register call, which is why a plain int can
    // count it and why its exception reaches the caller. With the huge limit, nothing else ends
    // this wait.
    rig.protocol->set_interrupt_check([&] {
      ++checks;
      if (Clock::now() >= due) throw Interrupted();
    });
    Bytes data{1, 2};
    auto start = Clock::now();
    EXPECT_THROW(rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, huge),
                 Interrupted);
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(data.empty());
    // At least two calls show that the check is repeated during the wait and not made just once at
    // its start.
    EXPECT_GE(checks, 2);
    // Once due, the check throws on every call, so it has to be removed before the next request
    // can succeed.
    rig.protocol->set_interrupt_check({});
    rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 2000);
    EXPECT_EQ(data, flavour->read_reply_bytes);

    const auto write_due = Clock::now() + 150ms;
    rig.protocol->set_interrupt_check([&] {
      if (Clock::now() >= write_due) throw Interrupted();
    });
    EXPECT_THROW(rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                              rig.port.serial, huge),
                 Interrupted);
    rig.protocol->set_interrupt_check({});
    EXPECT_EQ(error_of([&] {
                rig.protocol->write_register(flavour->address, flavour->id, flavour->write_data,
                                             rig.port.serial, 2000);
              }),
              "");
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(rig.reader.wrong_samples(), 0);
  }
}

// Register waits run on the steady clock: a step of the wall clock during
// the wait neither ends it early (a step forward) nor stretches it by the
// step (a step back). The test runs itself again with a library preloaded
// that steps the wall clock on request.
TEST(Registers, WallClockStepsChangeNoTimeout) {
#ifndef SORVANTA_WALL_CLOCK_STEP_LIBRARY
  GTEST_SKIP() << "the wall-clock library is not built with the sanitizers";
#else
  // The variable marks the child. Without it this process is the parent, which starts the child,
  // waits for its exit code and returns before the part that needs the preloaded library.
  if (std::getenv("SORVANTA_WALL_CLOCK_CHILD") == nullptr) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loader reads this variable at program start, so it takes effect through the execl
      // below. Being set after the fork, it leaves the parent's environment alone.
      setenv("LD_PRELOAD", SORVANTA_WALL_CLOCK_STEP_LIBRARY, 1);
      setenv("SORVANTA_WALL_CLOCK_CHILD", "1", 1);
      // With sharding still set, the single filtered test could fall to another shard, and the
      // child would pass without running anything.
      unsetenv("GTEST_TOTAL_SHARDS");
      unsetenv("GTEST_SHARD_INDEX");
      execl("/proc/self/exe", "test_protocols", "--gtest_filter=Registers.WallClockStepsChangeNoTimeout",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers copied from the parent, and 127
      // makes the parent's check fail.
      _exit(127);
    }
    // A wait stretched by the step back would run for an hour.
    int status = 0;
    // The child makes four waits of 400 ms, about 2 s in all, so 20 s is ample. A child past that
    // is killed and then reaped, so that no process is left behind.
    const auto give_up = Clock::now() + 20s;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "a register wait hung after the wall clock stepped back";
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the output of the run above";
    return;
  }
  using Step = void (*)(long);
  // Looks the function up by name among the loaded libraries; null means that the preload did not
  // take effect.
  const auto step = reinterpret_cast<Step>(dlsym(RTLD_DEFAULT, "sorvanta_step_wall_clock"));
  ASSERT_NE(step, nullptr);
  for (const long seconds : {3600L, -3600L}) {
    for (const Flavour* flavour : kFlavours) {
      SCOPED_TRACE(std::string(flavour->name) + " step " + std::to_string(seconds) + " s");
      Rig rig(*flavour, silence());
      std::thread stepper([&] {
        std::this_thread::sleep_for(100ms);
        // The step falls 100 ms into a 400 ms wait, after the deadline has been set.
        step(seconds);
      });
      Bytes data;
      const auto start = Clock::now();
      EXPECT_EQ(error_of([&] {
                  rig.protocol->read_register(flavour->address, flavour->id, data, rig.port.serial, 400);
                }),
                "Register read timeout");
      const auto waited = Clock::now() - start;
      stepper.join();
      // Undoes the step for the next case. The stepper is joined first, so the two steps cannot
      // run in the opposite order.
      step(-seconds);
      EXPECT_GE(waited, 400ms);
      EXPECT_LT(waited, 5s);
    }
  }
#endif
}

TEST(Registers, WithoutAPortNothingIsTried) {
  for (const Flavour* flavour : kFlavours) {
    SCOPED_TRACE(flavour->name);
    auto protocol = flavour->make();
    // An empty holder, and a valid limit of 100 ms below, so the missing port is the one thing to
    // refuse.
    sorvanta_comm::SerialHolder none;
    Bytes data;
    EXPECT_EQ(error_of([&] { protocol->read_register(1, 2, data, none, 100); }), "Serial port is not open");
    EXPECT_EQ(error_of([&] { protocol->write_register(1, 2, data, none, 100); }), "Serial port is not open");
  }
}

// The count is a 16-bit word: 65536 is 0x10000 and would be sent as 00 00, a write of no data
// followed by 65536 stray bytes.
TEST(BinaryRegisters, DataTheCountWordCannotCarryIsRefusedUnsent) {
  Rig rig(kBinary, always({kBinary.success_reply}));
  EXPECT_EQ(error_of([&] {
              rig.protocol->write_register(1, 2, Bytes(65536, 0x11), rig.port.serial, 1000);
            }),
            "Register write data is longer than 65535 bytes");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.sensor.received().empty());
}

// There is no reader thread here, so the test sees each call's result. The first read uses up the
// two bytes 34 12 and returns false; the second starts at FF FF and decodes a count of 1 and the
// value 5.
TEST(BinaryRegisters, UnknownHeaderIsDroppedAndTheNextFrameDecodes) {
  PortFixture port;
  sorvanta_comm::ProtocolBinaryConfigurable protocol;
  port.pty.write(hex("34 12 FF FF 01 00 05 00"));
  std::vector<double> data;
  EXPECT_FALSE(protocol.read(data, port.serial));
  ASSERT_TRUE(protocol.read(data, port.serial));
  EXPECT_EQ(data, std::vector<double>{5});
}

}  // namespace
}  // namespace protocol_tests
