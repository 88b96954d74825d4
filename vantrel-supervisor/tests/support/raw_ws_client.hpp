// A WebSocket client on a bare socket, for what real clients will not do: stay silent,
// never answer a ping, send frames larger than a server accepts or unmasked, and look at
// every byte and frame the server sends, down to the end of the TCP stream. It may run TLS
// (without checking the server's certificate) after bytes sent bare, such as a PROXY line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_lines.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vantrel::test {

struct WsFrame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;

  // A close frame's status code, when its payload has one.
  [[nodiscard]] std::optional<std::uint16_t> close_code() const;
  [[nodiscard]] std::string close_reason() const;
};

enum class FrameOutcome { frame, ended, timed_out };

struct FrameRead {
  FrameOutcome outcome = FrameOutcome::timed_out;
  WsFrame frame;
};

class RawWsClient {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot.
  explicit RawWsClient(std::uint16_t port);
  RawWsClient(RawWsClient&& other) noexcept;
  RawWsClient& operator=(RawWsClient&&) = delete;
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;
  ~RawWsClient();

  void send_bytes(std::string_view bytes);
  // Runs a TLS handshake over the connection; every later read and write goes through TLS.
  // False when it failed or `limit` passed first.
  bool start_tls(std::chrono::milliseconds limit = long_wait);
  // Sends a valid upgrade request and reads the answer's head; its status code, or 0 when
  // the connection ended (or `limit` passed) first.
  int upgrade(std::chrono::milliseconds limit = long_wait);
  // The head of the last upgrade's answer, up to its blank line.
  [[nodiscard]] const std::string& upgrade_head() const { return upgrade_head_; }
  void send_frame(std::uint8_t opcode, std::string_view payload, bool masked = true);
  void send_text(std::string_view text) { send_frame(1, text); }

  [[nodiscard]] FrameRead read_frame(std::chrono::milliseconds limit);
  // Waits for the end of the stream (a close or a reset); the bytes that came meanwhile
  // go to `received`. False when `limit` passed first.
  bool wait_ended(std::chrono::milliseconds limit, std::string* received = nullptr);
  // Whether the stream ended with a reset rather than the server's orderly close.
  [[nodiscard]] bool ended_with_reset() const { return reset_seen_; }
  // Over TLS: whether the server's close_notify has come (TLS's own close, as against the
  // connection merely ending).
  [[nodiscard]] bool tls_close_seen() const;
  // Over TLS, once TLS has ended: waits for the end of the TCP stream beneath it, reading the
  // socket itself. True at the server's orderly end; false at a reset, at bytes after TLS's
  // end, or when `limit` passed first.
  bool wait_socket_end(std::chrono::milliseconds limit);
  // Whether the server has closed its socket within `limit`: bytes sent to a closed socket
  // are answered with a reset, which one the server still holds open does not send. Sends
  // a byte from time to time until then, bypassing TLS.
  bool reset_by_closed_server(std::chrono::milliseconds limit);
  // Whether anything (bytes or the end) arrives within `limit`, without taking it.
  [[nodiscard]] bool readable_within(std::chrono::milliseconds limit);
  // Stops reading without telling the server: its writes pile up once the buffers fill.
  void shrink_receive_buffer();
  // Sets the socket's receive buffer (the kernel doubles it): a small one lets the server
  // see how fast the client reads; a large one, given later, lets it catch up.
  void set_receive_buffer(int bytes);
  void close();
  // Tells the peer that nothing more will be sent (the reading side stays open).
  void shutdown_sending();
  // Drops the connection with a reset instead of an orderly close.
  void reset();
  // The socket, for a thread that cuts the connection short with shutdown(2) while this
  // client waits on it in another.
  [[nodiscard]] int native_handle() const { return fd_; }

 private:
  // Waits until the socket has bytes or its end to read; false when the deadline came first.
  bool wait_readable(std::chrono::steady_clock::time_point deadline);
  // Reads into the pending buffer until it holds `count` bytes; false at the end of the
  // stream or the deadline.
  bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

  // Reads what is there now into the pending buffer; false at the end of the stream.
  bool receive_some();

  int fd_ = -1;
  SSL_CTX* tls_context_ = nullptr;
  SSL* tls_ = nullptr;
  std::string pending_;
  std::string upgrade_head_;
  bool ended_ = false;
  bool reset_seen_ = false;
};

}  // namespace vantrel::test
