/*
 * Runs a sensor session around one background thread: read_loop() pulls samples from the port
 * through the protocol, calibrates them and publishes both forms under data_mutex, while callers
 * wait on data_cv for the next one. init() and connect() stop that thread before they replace the
 * protocol, models or port, and start one again when a port is open. Register calls use the same
 * port from the caller's thread, and a count under port_mutex decides who releases it after a
 * reader failure. The failure itself is kept until check_thread_exception() raises it in a caller.
 */
#include "session/implementation.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "calibration/sensor_setup.h"
#include "protocols/protocol_facts.h"
#include "protocols/protocol_factory.h"
#include "timing/deadline.h"

namespace sorvanta_comm {
namespace {

constexpr std::size_t kReadBufferSize = 1024;

}  // namespace

SorvantaComms::Implementation::~Implementation() { close(); }

void SorvantaComms::Implementation::init(const std::string& file_name) {
  // The reader thread uses the protocol and the models: pause it while they
  // are replaced and resume it on the same port afterwards.
  const bool resume = read_thread != nullptr && running;
  // Clears `running`, which is why `resume` has to be worked out first.
  stop_read_thread();
  try {
    rebuild(file_name);
  } catch (...) {
    if (resume) resume_read_thread();
    throw;
  }
  if (resume) resume_read_thread();
}

// The port is tested again because the reader may have failed and released it between init()'s
// look at `running` and the join.
void SorvantaComms::Implementation::resume_read_thread() {
  if (serial && serial->isOpen()) start_read_thread();
}

void SorvantaComms::Implementation::rebuild(const std::string& file_name) {
  // Everything is built aside and committed only when all of it succeeded,
  // so a failed init leaves the session exactly as it was.
  SensorSetup setup = load_sensor_setup(file_name, parameters);
  auto new_protocol = make_protocol(setup.protocol_version);
  if (!new_protocol) throw std::runtime_error(protocol::kInvalidVersion);
  // The check belongs to the session, so each replacement protocol has to be given it again.
  new_protocol->set_interrupt_check(interrupt_check);

  std::lock_guard<std::mutex> lock(data_mutex);
  protocol = std::move(new_protocol);
  protocol_version = setup.protocol_version;
  parameters = std::move(setup.parameters);
  models = std::move(setup.models);
  // The size set here is the output count that both translate() overloads pass on; the zeros are
  // what an untimed read() copies until a sample arrives.
  calibrated_data.assign(setup.outputs, 0.0);
}

void SorvantaComms::Implementation::set_interrupt_check(InterruptCheck check) {
  interrupt_check = std::move(check);
  if (protocol) protocol->set_interrupt_check(interrupt_check);
}

void SorvantaComms::Implementation::connect(const std::string& port) {
  // The interruptible stop comes first because close() joins without running the check; an
  // interrupt here leaves the old port unreleased.
  stop_read_thread(interrupt_check);
  close();
  // An empty name would make a port object that is never opened.
  if (port.empty()) throw std::runtime_error(serial::cannot_open_message(port));
  try {
    open_port(std::make_unique<serial::Serial>(port, protocol::kBaudrate, protocol::stream_port_timeout()));
  } catch (const serial::IOException& e) {
    throw std::runtime_error(serial::cannot_open_message(port, e));
  }
}

void SorvantaComms::Implementation::connect(std::int32_t fd) {
  stop_read_thread(interrupt_check);
  close();
  try {
    open_port(std::make_unique<serial::Serial>(fd, protocol::kBaudrate, protocol::stream_port_timeout()));
  } catch (const serial::IOException&) {
    throw std::runtime_error("Cannot open USB device (fd): " + std::to_string(fd));
  }
}

void SorvantaComms::Implementation::open_port(std::unique_ptr<serial::Serial> port) {
  // A session that was never initialised speaks the default protocol.
  if (!protocol) {
    protocol = make_protocol(protocol::kDefaultVersion);
    protocol->set_interrupt_check(interrupt_check);
    protocol_version = protocol::kDefaultVersion;
  }
  // Protocol and port must both be in place before the thread starts, since read_loop() uses them
  // straight away.
  serial = std::move(port);
  start_read_thread();
}

void SorvantaComms::Implementation::close() {
  running = false;
  connected = false;
  stop_read_thread();
  std::lock_guard<std::mutex> lock(port_mutex);
  release_port_locked();
  // A release still pending is settled by now; left set, it would make the next register call
  // close a newly opened port.
  port_release_pending = false;
}

void SorvantaComms::Implementation::stop_read_thread(const InterruptCheck& interrupt) {
  running = false;
  if (read_thread) {
    if (interrupt) {
      // The reader notices within one protocol read; wait for that without
      // blocking Ctrl-C, then the join is immediate.
      std::unique_lock<std::mutex> lock(reader_end_mutex);
      Deadline::never().wait(reader_end_cv, lock, [this] { return reader_ended; }, interrupt);
    }
    if (read_thread->joinable()) read_thread->join();
    // With the pointer empty another stop does nothing, as when close() follows connect()'s own
    // stop.
    read_thread.reset();
  }
}

void SorvantaComms::Implementation::release_port_locked() {
  if (!serial) return;
  if (serial->isOpen()) serial->close();
  serial.reset();
}

// Any earlier thread must have been joined, because assigning over a joinable std::thread
// terminates the process. The flags are set before the thread exists: set afterwards, they could
// overwrite those of a reader that had already failed, and a stale reader_ended would keep an
// interruptible stop waiting.
void SorvantaComms::Implementation::start_read_thread() {
  connected = true;
  running = true;
  {
    std::lock_guard<std::mutex> lock(reader_end_mutex);
    reader_ended = false;
  }
  try {
    read_thread = std::make_unique<std::thread>(&Implementation::read_loop, this);
  } catch (const std::system_error& e) {
    running = false;
    connected = false;
    mark_reader_ended();
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

void SorvantaComms::Implementation::mark_reader_ended() {
  {
    // Changed under the mutex so that a waiter cannot miss it between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(reader_end_mutex);
    reader_ended = true;
  }
  reader_end_cv.notify_all();
}

void SorvantaComms::Implementation::read_loop() {
  // Declared first and so destroyed last, on both ways out: reader_ended turns true only after a
  // failure has been stored and the port released or left to a register call.
  struct Ended {
    Implementation& self;
    ~Ended() { self.mark_reader_ended(); }
  } ended{*this};
  std::vector<double> read_buffer(kReadBufferSize, 0.0);
  std::exception_ptr failure;
  try {
    if (serial && serial->isOpen()) serial->flush();
    protocol->restart();
    while (running) {
      if (!serial || !serial->isOpen()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Without a sample nothing is published and `running` is tested again, so a stop takes
      // effect only when this read returns.
      if (!protocol->read(read_buffer, serial)) continue;
      bool published = false;
      {
        std::lock_guard<std::mutex> lock(data_mutex);
        raw_data.assign(read_buffer.begin(), read_buffer.end());
        // An empty frame clears raw_data but leaves the calibrated values and new_data as they
        // were. Otherwise both vectors change under one lock, so they describe the same sample.
        if (!raw_data.empty()) {
          translate();
          new_data = true;
          published = true;
        }
      }
      // Waiters are woken once the lock is free, so that none wakes only to
      // wait for it.
      if (published) data_cv.notify_all();
    }
    return;  // stopped by close() or init(), which own the port from here
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Handed over by move once the handler has ended, so this thread holds
    // no reference that could outlive the caller's use of the error.
    std::lock_guard<std::mutex> lock(data_mutex);
    thread_exception = std::move(failure);
  }
  data_cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(port_mutex);
    if (port_users == 0) {
      release_port_locked();
    } else {
      port_release_pending = true;  // the last register call releases it
    }
  }
  // With `running` false a later init() leaves the reader stopped; connect() opens a port and
  // starts a new one.
  running = false;
  connected = false;
}

// read() and read_raw() share the single new_data flag, so a sample taken by one is no longer
// fresh for the other, and of several waiting callers only the first to get the lock receives it.
void SorvantaComms::Implementation::take_sample(const std::vector<double>& source,
                                                std::vector<double>& data,
                                                std::int64_t timeout) {
  std::unique_lock<std::mutex> lock(data_mutex);
  if (timeout < 1) {
    // new_data is left alone: a call with timeout 0 followed by one with timeout 100 can return
    // the same sample twice, the second time without waiting.
    data.assign(source.begin(), source.end());
    return;
  }
  Deadline::after_ms(timeout).wait(data_cv, lock, [this] { return new_data; }, interrupt_check);
  if (new_data) {
    data.assign(source.begin(), source.end());
    new_data = false;
  } else {
    data.clear();
  }
}

void SorvantaComms::Implementation::read_raw(std::vector<double>& data, std::int64_t timeout) {
  take_sample(raw_data, data, timeout);
}

void SorvantaComms::Implementation::read(std::vector<double>& data, std::int64_t timeout) {
  take_sample(calibrated_data, data, timeout);
}

// The caller must hold data_mutex, as read_loop() does; locking it here as well would deadlock.
void SorvantaComms::Implementation::translate() {
  calibrate(models, calibrated_data.size(), raw_data, calibrated_data);
}

void SorvantaComms::Implementation::translate(const std::vector<double>& raw,
                                              std::vector<double>& out) {
  std::lock_guard<std::mutex> lock(data_mutex);
  // Only the size of calibrated_data is used, so the session's current sample stays untouched.
  calibrate(models, calibrated_data.size(), raw, out);
}

void SorvantaComms::Implementation::zero(const std::vector<std::int32_t>& taxel_ids) {
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(zero_samples));
  std::vector<double> discarded;
  // The result is not examined, so a timeout here is not yet an error; each of the zero_samples
  // reads below must deliver.
  read_raw(discarded, protocol::kZeroFirstWaitMs);
  for (auto& sample : samples) {
    read_raw(sample, protocol::kZeroNextWaitMs);
    if (sample.empty()) throw std::runtime_error(protocol::kZeroFailed);
  }
  // This overload takes data_mutex itself, so it must be called without the lock.
  zero(samples, taxel_ids);
}

void SorvantaComms::Implementation::zero(const std::vector<std::vector<double>>& data_buf,
                                         const std::vector<std::int32_t>& taxel_ids) {
  // Keeps the reader from calibrating a frame while the models are being zeroed.
  std::lock_guard<std::mutex> lock(data_mutex);
  zero_models(parameters, models, data_buf, taxel_ids);
}

void SorvantaComms::Implementation::check_thread_exception() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    // Taking the error out reports each failure once; the next call proceeds normally.
    error = std::exchange(thread_exception, nullptr);
  }
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Only the message survives: whatever type the reader threw, callers see a std::runtime_error.
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error("Unknown exception in data thread");
  }
}

template <typename Call>
void SorvantaComms::Implementation::with_port(Call&& call) {
  {
    std::lock_guard<std::mutex> lock(port_mutex);
    if (!serial || !serial->isOpen()) throw std::runtime_error(protocol::kPortNotOpen);
    ++port_users;
  }
  // Counts down even when the call throws. If the reader fails during two register calls,
  // port_users goes from 2 to 1 to 0 and the second to finish closes the port.
  struct Done {
    Implementation& self;
    ~Done() {
      std::lock_guard<std::mutex> lock(self.port_mutex);
      if (--self.port_users == 0 && self.port_release_pending) {
        self.release_port_locked();
        self.port_release_pending = false;
      }
    }
  } done{*this};
  // Runs without port_mutex, so register calls may overlap and a failing reader can still mark the
  // port for release.
  call();
}

void SorvantaComms::Implementation::read_register(std::uint16_t address, std::uint16_t id,
                                                  std::vector<std::uint8_t>& data,
                                                  std::int64_t timeout) {
  with_port([&] { protocol->read_register(address, id, data, serial, timeout); });
}

void SorvantaComms::Implementation::write_register(std::uint16_t address, std::uint16_t id,
                                                   const std::vector<std::uint8_t>& data,
                                                   std::int64_t timeout) {
  with_port([&] { protocol->write_register(address, id, data, serial, timeout); });
}

}  // namespace sorvanta_comm
