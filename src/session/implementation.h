// Private state of a session and the reader thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calibration/parameter_file.h"
#include "calibration/sensor_model.h"
#include "protocols/protocol.h"
#include "protocols/protocol_facts.h"
#include "serial/serial.h"
#include "session/sorvanta_comms.h"
#include "timing/interrupt.h"

namespace sorvanta_comm {

class SorvantaComms::Implementation {
 public:
  Implementation() = default;
  ~Implementation();

  void init(const std::string& file_name);
  void connect(const std::string& port);
  void connect(std::int32_t fd);
  void close();
  void start_read_thread();
  void read_loop();
  void read_raw(std::vector<double>& data, std::int64_t timeout);
  void read(std::vector<double>& data, std::int64_t timeout);
  void translate();
  void translate(const std::vector<double>& raw, std::vector<double>& out);
  void zero(const std::vector<std::int32_t>& taxel_ids);
  void zero(const std::vector<std::vector<double>>& data_buf,
            const std::vector<std::int32_t>& taxel_ids);
  void check_thread_exception();
  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     std::int64_t timeout);
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, std::int64_t timeout);
  bool is_connected() const { return connected; }
  // The check that the caller's long waits run (timing/interrupt.h); never
  // run on the reader thread.
  void set_interrupt_check(InterruptCheck check);

  std::unique_ptr<serial::Serial> serial;
  std::unique_ptr<std::thread> read_thread;
  std::mutex data_mutex;
  std::unique_ptr<Protocol> protocol;
  std::vector<std::shared_ptr<SensorModel>> models;
  ParameterList parameters;
  std::vector<double> raw_data;
  std::vector<double> calibrated_data;
  std::int32_t zero_samples = protocol::kZeroSamples;
  std::condition_variable data_cv;
  bool new_data = false;
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::int32_t protocol_version = 0;
  std::exception_ptr thread_exception;
  InterruptCheck interrupt_check;

 private:
  // Waits for a fresh sample and copies `source`, or copies at once for a
  // timeout below 1; empties `data` when the wait times out.
  void take_sample(const std::vector<double>& source, std::vector<double>& data,
                   std::int64_t timeout);
  // Builds protocol, models and output size for init and commits them only
  // when all of it succeeded, so a failed init leaves the session as it was.
  void rebuild(const std::string& file_name);
  void resume_read_thread();
  void open_port(std::unique_ptr<serial::Serial> port);
  // Stops the reader thread and joins it. With a check, the wait for its end
  // is interruptible; an interrupted stop leaves the ending thread to be
  // joined by the next stop.
  void stop_read_thread(const InterruptCheck& interrupt = {});
  // Runs a register call with the port kept alive even if the reader thread
  // fails meanwhile; whoever finishes last releases a failed port.
  template <typename Call>
  void with_port(Call&& call);
  void release_port_locked();
  void mark_reader_ended();

  std::mutex port_mutex;        // guards the hand-over of `serial` below
  int port_users = 0;           // register calls using `serial` right now
  bool port_release_pending = false;

  std::mutex reader_end_mutex;  // guards reader_ended
  std::condition_variable reader_end_cv;
  bool reader_ended = true;     // the reader thread has left read_loop
};

}  // namespace sorvanta_comm
