// A connected TCP socket owned by one object, and the few settings the remote console
// clients make on it. The socket stays blocking; reads and writes end through the
// kernel's receive and send time limits.
#pragma once

#include <chrono>
#include <expected>

#include "supervisor/rcon/socket_address.hpp"

namespace vantrel::supervisor {

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() { close(); }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Connects within `limit` (a zero limit fails at once). Failure: the errno value.
[[nodiscard]] std::expected<TcpSocket, int> connect_tcp(const SocketAddress& address, std::chrono::milliseconds limit);

// The kernel reads a zero limit as "no limit", so a zero limit is refused here (false)
// and the socket keeps the limit it had.
bool set_receive_time_limit(int fd, std::chrono::milliseconds limit);
bool set_send_time_limit(int fd, std::chrono::milliseconds limit);
bool set_no_delay(int fd);

// Waits up to `limit` until the socket can be read or the peer has closed it, without
// touching the socket's own time limits. Failure: ETIMEDOUT, or the errno value.
[[nodiscard]] std::expected<void, int> wait_readable(int fd, std::chrono::milliseconds limit);

// errno values with which a blocking socket reports that its time limit ran out.
[[nodiscard]] bool is_time_out(int error);

}  // namespace vantrel::supervisor
