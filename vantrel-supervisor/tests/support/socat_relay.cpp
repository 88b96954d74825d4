#include "support/socat_relay.hpp"

#include <signal.h>

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/loopback_connect.hpp"

namespace vantrel::test {

SocatRelay::SocatRelay(std::uint16_t to) : port_(free_loopback_port()) {
  supervisor::ChildCommand command;
  command.program = "socat";
  command.args = {fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port_),
                  fmt::format("TCP:127.0.0.1:{}", to)};
  command.stdin_mode = supervisor::Stdio::null;
  auto started = supervisor::spawn_child(std::move(command));
  if (!started) throw std::runtime_error("socat could not be started");
  process_ = std::move(started->handle);
  if (!eventually([&] { return static_cast<bool>(connect_loopback(port_)); })) {
    process_->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)process_->wait();
    throw std::runtime_error("socat does not listen");
  }
}

SocatRelay::~SocatRelay() {
  process_->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
  (void)process_->wait();
}

std::string SocatRelay::repository(std::string_view name) const {
  return fmt::format("rest:https://127.0.0.1:{}/{}/", port_, name);
}

}  // namespace vantrel::test
