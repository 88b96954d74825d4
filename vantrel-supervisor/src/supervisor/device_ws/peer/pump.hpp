// A peer's output pump: the only writer of its connection. It takes the outbox's messages
// one by one and writes each, and at the end closes the WebSocket; producers never wait for
// it. While more messages wait behind the one being written, the connection's segments are
// held back (TCP_CORK) and go out together once the outbox is empty: a follower catching up
// on a console gets a few large segments instead of one per line, and a lone message still
// goes out at once. Once its own close has gone out it does not wait for the peer's
// reply. The session may abort it (nothing more is written and no close goes out) and
// waits for its end. One template serves the loopback and the public stream alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "supervisor/device_ws/peer/outbox.hpp"
#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

// Closes the socket under a WebSocket stream at once, whatever is under way on it.
template <class WebSocket>
void close_socket_under(WebSocket& ws) {
  boost::beast::error_code ignored;
  boost::beast::get_lowest_layer(ws).close(ignored);
}

// Reads and throws away what the peer has sent that nobody read: a connection closed with
// unread input ends with a reset, which may also cost the peer what it had not yet read of
// the last messages. Takes only what has arrived, a few reads' worth at most.
template <class WebSocket>
void drain_input_under(WebSocket& ws) {
  auto& socket = boost::beast::get_lowest_layer(ws);
  if (!socket.is_open()) return;
  char scratch[16'384];
  for (int reads = 0; reads < 16; ++reads) {
    if (::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
}

// Resets the connection under a WebSocket stream: like close_socket_under, and what the
// kernel still holds to send is thrown away instead of trickling out to a peer that does
// not read (a small window can stretch that to minutes, holding the socket's memory).
template <class WebSocket>
void reset_socket_under(WebSocket& ws) {
  boost::beast::error_code ignored;
  boost::beast::get_lowest_layer(ws).set_option(boost::asio::socket_base::linger(true, 0), ignored);
  boost::beast::get_lowest_layer(ws).close(ignored);
}

// Shuts a connection down both ways once its close frame has gone: over TLS after TLS's own
// close, the close_notify (which waits for room like any write, and like them is cut off
// with the pump), over a plain socket at once.
template <class Stream>
void shut_down_after_close(Stream& stream) {
  if constexpr (requires {
                  stream.async_close_notify(boost::asio::socket_base::shutdown_both, boost::asio::detached);
                }) {
    stream.async_close_notify(boost::asio::socket_base::shutdown_both, boost::asio::detached);
  } else {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream).shutdown(boost::asio::socket_base::shutdown_both, ignored);
  }
}

// From now on, once the server's own close frame has gone out whole, the connection is shut
// down at once: the pump does not wait for the peer's reply to its close. (Over a stream
// that does not follow its frames, the WebSocket layer's closing handshake runs as usual.)
template <class WebSocket>
void end_after_own_close(const std::shared_ptr<WebSocket>& ws) {
  if constexpr (requires { ws->next_layer().on_close_sent(std::function<void()>()); }) {
    ws->next_layer().on_close_sent([weak = std::weak_ptr<WebSocket>(ws)] {
      if (auto alive = weak.lock()) shut_down_after_close(alive->next_layer().next_layer());
    });
  }
}

// Holds back (or lets go of) the partial segments of the TCP connection under a stream. A
// connection that refuses merely sends each write at once.
template <class WebSocket>
void hold_segments(WebSocket& ws, bool hold) {
  using tcp_cork = boost::asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
  boost::beast::error_code ignored;
  boost::beast::get_lowest_layer(ws).set_option(tcp_cork(hold), ignored);
}

// The session's hold on its pump. Everything here runs on the peer's strand.
class PumpControl {
 public:
  PumpControl(const boost::asio::any_io_executor& strand, std::function<void()> interrupt_outbox,
              std::function<void()> close_socket)
      : ended_signal_(strand), interrupt_outbox_(std::move(interrupt_outbox)), close_socket_(std::move(close_socket)) {}

  // Stops the pump where it stands: what is queued is discarded, no close goes out and the
  // connection is reset.
  void abort() {
    if (ended_ || aborted_) return;
    aborted_ = true;
    interrupt_outbox_();
    close_socket_();
  }

  [[nodiscard]] bool aborted() const { return aborted_; }
  [[nodiscard]] bool ended() const { return ended_; }

  // True once the pump has ended; false when `deadline` came first.
  boost::asio::awaitable<bool> wait_ended(std::chrono::steady_clock::time_point deadline) {
    while (!ended_) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await ended_signal_.wait_until(deadline);
    }
    co_return true;
  }

  void mark_ended() {
    ended_ = true;
    ended_signal_.notify();
  }

 private:
  bool ended_ = false;
  bool aborted_ = false;
  WakeSignal ended_signal_;
  std::function<void()> interrupt_outbox_;
  std::function<void()> close_socket_;
};

template <class Stream>
boost::asio::awaitable<void> pump_peer_stream(std::shared_ptr<boost::beast::websocket::stream<Stream>> ws,
                                              PeerOutboxReceiver outbox, std::shared_ptr<PumpControl> control) {
  namespace websocket = boost::beast::websocket;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::optional<PeerOutboxReceiver> receiving(std::move(outbox));
  bool close_sent = false;
  bool holding = false;
  for (;;) {
    std::optional<OutgoingMessage> message = co_await receiving->receive();
    if (!message || control->aborted()) break;
    // A close goes out at once, and the connection ends with it.
    const bool more_behind = receiving->queued() > 0 && message->kind != OutgoingMessage::Kind::close;
    if (holding != more_behind) {
      holding = more_behind;
      // Letting go sends what was held; this message then goes out at once.
      hold_segments(*ws, holding);
    }
    boost::beast::error_code error;
    switch (message->kind) {
      case OutgoingMessage::Kind::text: {
        ws->text(true);
        std::tie(error, std::ignore) = co_await ws->async_write(boost::asio::buffer(message->text), tuple);
        break;
      }
      case OutgoingMessage::Kind::ping: {
        websocket::ping_data payload;
        payload.assign(message->text.data(), std::min(message->text.size(), payload.max_size()));
        std::tie(error) = co_await ws->async_ping(payload, tuple);
        break;
      }
      case OutgoingMessage::Kind::close: {
        close_sent = true;
        end_after_own_close(ws);
        websocket::close_reason reason(message->code.value_or(websocket::close_code::none));
        reason.reason = message->text;
        std::tie(error) = co_await ws->async_close(reason, tuple);
        break;
      }
    }
    // A failed write ends the sending; what is still queued is never written.
    if (error || control->aborted()) break;
  }
  if (holding) hold_segments(*ws, false);
  // Producers find the outbox closed from here on.
  receiving.reset();
  // A close without a status code, unless one went out or the peer's close was answered
  // by the WebSocket layer already (the stream is then no longer open).
  if (!control->aborted() && !close_sent && ws->is_open()) {
    end_after_own_close(ws);
    co_await ws->async_close(websocket::close_reason(websocket::close_code::none), tuple);
  }
  control->mark_ended();
}

// Starts the pump as a task of its own on the peer's strand.
template <class Stream>
std::shared_ptr<PumpControl> start_peer_pump(const boost::asio::any_io_executor& strand,
                                             std::shared_ptr<boost::beast::websocket::stream<Stream>> ws,
                                             PeerOutboxReceiver outbox) {
  auto control = std::make_shared<PumpControl>(strand, outbox.interrupter(), [weak = std::weak_ptr(ws)] {
    if (auto alive = weak.lock()) reset_socket_under(*alive);
  });
  boost::asio::co_spawn(strand, pump_peer_stream(std::move(ws), std::move(outbox), control), boost::asio::detached);
  return control;
}

}  // namespace vantrel::supervisor::device_ws
