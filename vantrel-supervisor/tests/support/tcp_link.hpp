// A network link on 127.0.0.1 in front of a TCP server, for clients that must meet a bad
// one: it carries bytes both ways untouched (TLS and all), paces what clients send and
// what they are sent as a slow uplink and downlink do, can reset the connection that
// carries the upload or the download past a given byte once, as a link that drops does,
// and can go down (refusing connections and resetting the open ones) and come back up on
// the same port, or trickle: carry what the server sends a byte at a time, as a server that
// has all but stopped answering does. It can also absorb: take whatever clients send at once
// and carry it on at its own pace, as a proxy or a tunnel that acknowledges every byte it is
// given does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::test {

struct TcpLinkOptions {
  // What clients send, all connections together, in bytes per second; 0 for no limit.
  std::uint64_t upload_rate = 0;
  // The connection whose upload takes the bytes sent through the link, all connections
  // together, past this many is reset, once.
  std::optional<std::uint64_t> reset_after = std::nullopt;
  // What the server sends, all connections together, in bytes per second; 0 for no limit.
  std::uint64_t download_rate = 0;
  // As `reset_after`, for the bytes the server sends through the link; one reset in all,
  // whichever way it comes.
  std::optional<std::uint64_t> download_reset_after = std::nullopt;
  // What the link's connection to the server may hold that the link has not carried yet, in
  // bytes (the kernel doubles it); 0 for the kernel's own buffer, which on loopback holds
  // several seconds of a slow download.
  int server_receive_buffer = 0;
  // Each connection takes what its client sends as it comes, up to `absorbed_limit` bytes
  // not yet carried, and carries it to the server at `upload_rate` (its own pace, not
  // shared): the client's bytes are acknowledged long before the server has them.
  bool absorb_upload = false;
  std::size_t absorbed_limit = 64 * 1024 * 1024;
};

class TcpLink {
 public:
  // Listens at once on a port of its own, carrying connections to 127.0.0.1 at
  // `server_port`; throws when it cannot.
  TcpLink(std::uint16_t server_port, TcpLinkOptions options);
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  ~TcpLink();

  [[nodiscard]] std::uint16_t port() const;
  // "rest:https://127.0.0.1:PORT/NAME/".
  [[nodiscard]] std::string repository(std::string_view name) const;

  // Clients' bytes carried to the server so far, all connections together.
  [[nodiscard]] std::uint64_t uploaded() const;
  // Clients' bytes the link has taken so far, carried on or not yet, all connections
  // together.
  [[nodiscard]] std::uint64_t taken() const;
  // The server's bytes carried to clients so far, all connections together.
  [[nodiscard]] std::uint64_t downloaded() const;
  // True once the reset has been made.
  [[nodiscard]] bool reset_made() const;

  // From now on what clients send is carried at `bytes_per_second` (0: no limit), on open
  // connections as on new ones, absorbing or not: a link whose rate falls.
  void set_upload_rate(std::uint64_t bytes_per_second);

  // From now on every connection, open or new, carries what the server sends at most
  // `bytes_per_second` bytes a second, each its own pace, a byte at a time; 0 carries it as
  // before again.
  void trickle(std::uint64_t bytes_per_second);

  // Stops listening, so that new connections are refused, and resets every open one.
  void go_down();
  // Listens again on the same port; throws when it cannot.
  void come_up();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::test
