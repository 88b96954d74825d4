// A WebSocket RCON server on 127.0.0.1 for tests and the fixture game server: accepts
// the WebSocket handshake only on the path "/" + password, reads JSON requests
// ({"Identifier", "Message", "Name"}) and answers each with the messages a script gives
// (by default one reply carrying the request's identifier). Runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::testing {

class WebSocketRconPeer {
 public:
  struct Request {
    std::string text;                        // the message as received
    std::optional<std::int64_t> identifier;  // its integer Identifier, if any
    std::string message;                     // its Message, if a string
  };

  struct Outgoing {
    std::string payload;
    bool binary = false;
  };

  struct Options {
    std::string password = "secret";
    std::uint16_t port = 0;  // 0: an ephemeral port
    // The reply text of a command for the default script; by default the command itself.
    std::function<std::string(std::string_view command)> answer = {};
    // The messages sent in answer to one request; by default one
    // {"Identifier": id, "Message": answer, "Stacktrace": "", "Type": "Generic"}.
    std::function<std::vector<Outgoing>(const Request&)> respond = {};
  };

  [[nodiscard]] static std::expected<std::unique_ptr<WebSocketRconPeer>, std::string> start(Options options);

  ~WebSocketRconPeer();
  WebSocketRconPeer(const WebSocketRconPeer&) = delete;
  WebSocketRconPeer& operator=(const WebSocketRconPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string address() const;  // "127.0.0.1:port"
  void stop();

  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t refused_handshakes() const;  // wrong path or not a WebSocket upgrade
  [[nodiscard]] std::size_t close_frames_received() const;
  [[nodiscard]] std::vector<Request> requests() const;

  // Wait (up to `limit`) until at least `count` requests / close frames have arrived.
  // False when the time ran out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_close_frames(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit WebSocketRconPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::supervisor::testing
