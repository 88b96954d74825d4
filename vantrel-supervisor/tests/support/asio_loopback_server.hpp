// What the Asio test peers on 127.0.0.1 (the RCON servers) stand on: an io_context run
// by a thread of its own, an acceptor listening at the port asked for (0: one the kernel
// picks), and the sockets of the open sessions, which stop() closes with the acceptor
// before it ends the context and joins the thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel::supervisor::testing {

struct AsioLoopbackServer {
  AsioLoopbackServer() = default;
  AsioLoopbackServer(const AsioLoopbackServer&) = delete;
  AsioLoopbackServer& operator=(const AsioLoopbackServer&) = delete;
  ~AsioLoopbackServer() { stop(); }

  // Listens at once, so that `port` is set on return. Failure: the socket error's text.
  [[nodiscard]] std::expected<void, std::string> listen(std::uint16_t wanted_port);
  // Starts the thread, which gives `take` every connection accepted and runs the sessions
  // `take` spawns on `io`, until stop().
  void run(std::function<void(boost::asio::ip::tcp::socket)> take);
  [[nodiscard]] std::string address() const;  // "127.0.0.1:port"
  // Closes the acceptor and every open session's socket, then joins the thread; again
  // after the first time, it does nothing.
  void stop();

  // Touched only on the thread. Declared before `io` so that sessions torn down with the
  // context still find it.
  std::set<boost::asio::ip::tcp::socket*> sockets;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

}  // namespace vantrel::supervisor::testing
