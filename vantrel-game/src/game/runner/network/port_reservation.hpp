// Holding a game's declared ports on 127.0.0.1 while its launch is prepared, so that a
// port another program has taken is reported before anything is started.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/descriptor/port.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {

// The open sockets of a reservation. Going away closes them (UDP sockets first, then the
// TCP listeners); release() does the same earlier.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(PortReservation&&) noexcept = default;
  PortReservation& operator=(PortReservation&&) noexcept;
  ~PortReservation();

  void release();

  // Port name -> number; a later declaration of the same name replaces the number.
  std::map<std::string, std::uint16_t> ports;

 private:
  friend std::expected<PortReservation, RunnerError> reserve_ports(const std::vector<core::descriptor::Port>&);
  std::vector<supervisor::unique_fd> udp_sockets_;
  std::vector<supervisor::unique_fd> tcp_listeners_;
};

// Binds each declared port on 127.0.0.1 in order: a TCP listener (address reuse on,
// backlog 128) or a UDP socket. The first that fails: port_unavailable, with every
// socket opened so far closed.
[[nodiscard]] std::expected<PortReservation, RunnerError> reserve_ports(
    const std::vector<core::descriptor::Port>& ports);

}  // namespace vantrel::game::runner
