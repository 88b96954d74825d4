// A Source RCON server on 127.0.0.1 for tests and the fixture game server: logs clients
// in with a password, answers commands (split over several packets when long), and on
// request misbehaves the ways real servers do (silence, dropped connections, a broken
// size field, slow answers). It runs on a thread of its own until stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::testing {

class SourceRconPeer {
 public:
  enum class Mode {
    answer,            // answers every command
    silent,            // takes commands and never answers
    close_on_command,  // closes the connection when a command arrives
    drop_mid_answer,   // sends half of the answer's first packet, then closes
    bad_size,          // answers with a packet whose size field is `bad_size`
    flood_reply,       // answers with full-size packets of the command's id until the client leaves
    flood_foreign,     // sends full-size answer packets of another id until the client leaves
  };

  // Changeable while the peer runs; applies from the next command on.
  struct Behaviour {
    Mode mode = Mode::answer;
    std::chrono::milliseconds delay{0};  // waited before each answer
    std::int32_t bad_size = 9;
  };

  struct Options {
    std::string password = "secret";
    std::uint16_t port = 0;  // 0: an ephemeral port
    // The reply text of a command; by default the command itself.
    std::function<std::string(std::string_view command)> answer = {};
    // Longest body of one answer packet; longer replies go out in several packets.
    std::size_t fragment_bytes = 4096;
    // Source servers send an empty answer packet before the login answer.
    bool empty_packet_before_login_answer = false;
  };

  struct Command {
    std::int32_t id = 0;
    std::string text;
  };

  // Listens at once, so that address() is valid on return. Failure: what went wrong.
  [[nodiscard]] static std::expected<std::unique_ptr<SourceRconPeer>, std::string> start(Options options);

  ~SourceRconPeer();
  SourceRconPeer(const SourceRconPeer&) = delete;
  SourceRconPeer& operator=(const SourceRconPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string address() const;  // "127.0.0.1:port"

  void set_behaviour(Behaviour behaviour);
  // Closes every open connection and keeps listening, as a server restart looks to a
  // client. Returns once they are closed.
  void drop_connections();
  // Closes everything and joins the thread; the destructor calls it too.
  void stop();

  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t open_connections() const;
  [[nodiscard]] std::size_t logins() const;  // successful ones
  // Every command after a successful login, in order of arrival.
  [[nodiscard]] std::vector<Command> commands() const;

  // Wait (up to `limit`) until at least `count` commands arrived / exactly `count`
  // connections are open. False when the time ran out.
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit SourceRconPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::supervisor::testing
