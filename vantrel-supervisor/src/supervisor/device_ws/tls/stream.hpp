// The server side of TLS over a public connection's stream, holding no more memory than the
// step under way needs. OpenSSL reads and writes the connection itself, through a BIO that
// takes the stream's pending bytes first and then the socket without blocking, and gives its
// record buffers back whenever they are empty: a connection that waits on its peer (in its
// handshake, for its upgrade, for its token) holds its TLS state and nothing of a record's
// size. (A TLS layer that keeps buffers of its own between the library and the socket holds
// four of them, about 68 KiB, for as long as the connection lives.)
//
// Reads and writes may be under way at once, as the WebSocket layer above needs; everything
// of one connection runs on its strand, so OpenSSL is never entered by two threads at once.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>

#include "supervisor/device_ws/connection/prefixed_stream.hpp"

namespace vantrel::supervisor::device_ws {

namespace detail {

// A connection's TLS state where OpenSSL's BIO finds it; it stays in place when the stream
// that owns it moves.
struct TlsCore {
  explicit TlsCore(PrefixedStream next) : next(std::move(next)) {}
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;
  ~TlsCore();

  PrefixedStream next;
  SSL* ssl = nullptr;  // null when OpenSSL could not make one
  // The close_notify has gone out whole. Asked for again, it is not sent again, and the
  // library is not asked to read the peer's.
  bool close_notify_sent = false;
  // What the BIO met in the call under way: a failure of the socket's, or its end.
  boost::system::error_code socket_error;
};

// What one OpenSSL call came to: done (with the bytes it moved), wanting the socket to
// become readable or writable before it is made again, or failed.
struct TlsStep {
  enum class Want { nothing, read, write } want = Want::nothing;
  boost::system::error_code error;
  std::size_t moved = 0;
};

// Prepares the core for an OpenSSL call: an empty error queue, no socket error.
void begin_tls_call(TlsCore& core);
// Judges the call's `result` (OpenSSL's return value) and the bytes it moved.
[[nodiscard]] TlsStep judge_tls_call(TlsCore& core, int result, std::size_t moved);

// One TLS operation: `call(ssl, moved)` is made, and made again each time the socket has
// become readable or writable as it asked. It never completes inside the call that starts it.
template <class Call>
struct TlsOperation {
  TlsOperation(TlsCore* core, Call call) : core(core), call(std::move(call)) {}

  TlsCore* core;
  Call call;
  bool waited = false;
  std::optional<TlsStep> finished;  // found at once, handed over after a post

  template <class Self>
  void operator()(Self& self, boost::system::error_code wait_error = {}) {
    if (finished) return self.complete(finished->error, finished->moved);
    if (wait_error) return self.complete(wait_error, 0);
    TlsStep step;
    if (core->ssl == nullptr) {
      step.error = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    } else {
      begin_tls_call(*core);
      std::size_t moved = 0;
      const int result = call(core->ssl, moved);
      step = judge_tls_call(*core, result, moved);
    }
    auto& socket = core->next.next_layer();
    switch (step.want) {
      case TlsStep::Want::read:
        waited = true;
        socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        return;
      case TlsStep::Want::write:
        waited = true;
        socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        return;
      case TlsStep::Want::nothing: break;
    }
    if (waited) return self.complete(step.error, step.moved);
    finished = step;
    boost::asio::post(std::move(self));
  }
};

// The first piece of a buffer sequence that holds a byte; an empty one when none does.
template <class Buffer, class Buffers>
Buffer first_piece(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer piece(*it);
    if (piece.size() > 0) return piece;
  }
  return Buffer();
}

// Small pieces (a frame's header and its payload) are written as one record.
inline constexpr std::size_t tls_write_gather = 8 * 1024;

}  // namespace detail

class TlsStream {
 public:
  using next_layer_type = PrefixedStream;
  using lowest_layer_type = PrefixedStream::lowest_layer_type;
  using executor_type = PrefixedStream::executor_type;

  // The server side of a connection, with `context`'s certificate and settings.
  TlsStream(PrefixedStream next, boost::asio::ssl::context& context);

  [[nodiscard]] executor_type get_executor() { return core_->next.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() { return core_->next; }
  [[nodiscard]] lowest_layer_type& lowest_layer() { return core_->next.lowest_layer(); }
  [[nodiscard]] SSL* native_handle() { return core_->ssl; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run([](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto piece = detail::first_piece<boost::asio::mutable_buffer>(buffers);
    return run(
        [piece](SSL* ssl, std::size_t& moved) {
          if (piece.size() == 0) return 1;
          return SSL_read_ex(ssl, piece.data(), piece.size(), &moved);
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run(
        [buffers](SSL* ssl, std::size_t& moved) {
          auto piece = detail::first_piece<boost::asio::const_buffer>(buffers);
          if (piece.size() == 0) return 1;
          // Gathered afresh at each try: the same bytes, wherever they are copied to.
          unsigned char gathered[detail::tls_write_gather];
          if (piece.size() < sizeof gathered && boost::asio::buffer_size(buffers) > piece.size()) {
            piece = boost::asio::buffer(gathered, boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers));
          }
          return SSL_write_ex(ssl, piece.data(), piece.size(), &moved);
        },
        std::forward<Token>(token));
  }

  // Sends TLS's own close, the close_notify, waiting as long as the socket has no room for
  // it, and then shuts the socket down as `then` says (also when the close_notify could not
  // be sent). The peer's close_notify is not waited for: a peer may withhold it for as long
  // as it likes. Sent once however often asked, and by two operations at once too.
  template <class Token>
  auto async_close_notify(boost::asio::socket_base::shutdown_type then, Token&& token) {
    return run(
        [core = core_.get(), then](SSL* ssl, std::size_t&) {
          int result = 1;
          if (!core->close_notify_sent) {
            // 0: sent, the peer's not in yet; 1: both done.
            result = SSL_shutdown(ssl);
            if (result >= 0) {
              core->close_notify_sent = true;
              result = 1;
            } else if (const int error = SSL_get_error(ssl, result);
                       error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
              return result;
            }
          }
          boost::system::error_code ignored;
          core->next.lowest_layer().shutdown(then, ignored);
          return result;
        },
        std::forward<Token>(token));
  }

  // Closing the connection is a write of TLS's own: a peer that reads nothing holds it up
  // as it would a frame.
  static constexpr bool closes_with_a_write = true;

 private:
  template <class Call, class Token>
  auto run(Call call, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detail::TlsOperation<Call>(core_.get(), std::move(call)), token, core_->next.next_layer());
  }

  std::unique_ptr<detail::TlsCore> core_;
};

// The WebSocket layer's closing of the stream, once the close frames have gone out: TLS's
// close_notify, then the end of what the server sends. The peer's close_notify is not waited
// for, so the connection is done with as soon as its own close has gone; the socket itself
// is closed by its owner. (The blocking form sends the close_notify only when the socket
// takes it at once, and closes the socket.)
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  const auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.async_close_notify(
      boost::asio::socket_base::shutdown_send,
      boost::asio::bind_executor(
          executor, [handler = std::forward<Handler>(handler)](boost::system::error_code error, std::size_t) mutable {
            std::move(handler)(error);
          }));
}

}  // namespace vantrel::supervisor::device_ws
