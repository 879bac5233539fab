/*
 * Forwards the public session calls to Implementation. Calls that use the session first run
 * check_thread_exception(), so an error from the reader thread surfaces as an exception in the
 * next such call, which then does none of its own work. The error is cleared by being raised, so
 * repeating the call goes ahead.
 */
#include "session/sorvanta_comms.h"

#include <utility>

#include "session/implementation.h"
#include "version.h"

namespace sorvanta_comm {

SorvantaComms::SorvantaComms() : impl(std::make_unique<Implementation>()) {}

// close() joins the reader while the object it works on still exists; the second close() in
// Implementation's destructor then finds nothing left to do.
SorvantaComms::~SorvantaComms() {
  impl->close();
  impl.reset();
}

std::string SorvantaComms::get_version() { return kLibraryVersion; }

void SorvantaComms::init(const std::string& file_name) {
  impl->check_thread_exception();
  impl->init(file_name);
}

void SorvantaComms::connect(const std::string& port) {
  impl->check_thread_exception();
  impl->connect(port);
}

void SorvantaComms::connect(std::int32_t fd) {
  impl->check_thread_exception();
  impl->connect(fd);
}

// Skips the check for a stored error, which stays for the next call that looks.
void SorvantaComms::set_interrupt_check(InterruptCheck check) {
  impl->set_interrupt_check(std::move(check));
}

// After a reader failure the first call throws instead of returning false.
bool SorvantaComms::is_connected() {
  impl->check_thread_exception();
  return impl->is_connected();
}

void SorvantaComms::read_raw(std::vector<double>& data, std::int64_t timeout) {
  impl->check_thread_exception();
  impl->read_raw(data, timeout);
}

void SorvantaComms::read(std::vector<double>& data, std::int64_t timeout) {
  impl->check_thread_exception();
  impl->read(data, timeout);
}

void SorvantaComms::translate(const std::vector<double>& raw, std::vector<double>& out) {
  impl->check_thread_exception();
  impl->translate(raw, out);
}

void SorvantaComms::zero(const std::vector<std::int32_t>& taxel_ids) {
  impl->check_thread_exception();
  impl->zero(taxel_ids);
}

void SorvantaComms::zero(const std::vector<std::vector<double>>& data_buf,
                         const std::vector<std::int32_t>& taxel_ids) {
  impl->check_thread_exception();
  impl->zero(data_buf, taxel_ids);
}

void SorvantaComms::read_register(std::uint16_t address, std::uint16_t id,
                                  std::vector<std::uint8_t>& data, std::int64_t timeout) {
  impl->check_thread_exception();
  impl->read_register(address, id, data, timeout);
}

void SorvantaComms::write_register(std::uint16_t address, std::uint16_t id,
                                   const std::vector<std::uint8_t>& data, std::int64_t timeout) {
  impl->check_thread_exception();
  impl->write_register(address, id, data, timeout);
}

}  // namespace sorvanta_comm
