// Small helpers shared by the remote console tests: starting the peers, and an address
// where nothing accepts connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "supervisor/rcon/tcp_socket.hpp"
#include "support/rcon_peer.hpp"
#include "support/ws_rcon_peer.hpp"

namespace vantrel::supervisor::testing {

inline std::unique_ptr<SourceRconPeer> start_source_peer(SourceRconPeer::Options options = {}) {
  auto peer = SourceRconPeer::start(std::move(options));
  if (!peer) {
    ADD_FAILURE() << peer.error();
    return nullptr;
  }
  return std::move(*peer);
}

inline std::unique_ptr<WebSocketRconPeer> start_ws_peer(WebSocketRconPeer::Options options = {}) {
  auto peer = WebSocketRconPeer::start(std::move(options));
  if (!peer) {
    ADD_FAILURE() << peer.error();
    return nullptr;
  }
  return std::move(*peer);
}

// A port that is bound but not listening: connections to it are refused for as long
// as this object lives, and no other program can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }

  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  TcpSocket socket_;
  std::string address_;
};

}  // namespace vantrel::supervisor::testing
