// The stream under a peer's WebSocket. It passes every read and write through to the
// connection's own stream (the loopback socket, or TLS over a public one) and follows the
// frames the server writes, so that once the server's own close frame has gone out whole
// the connection can be closed at once: the server does not wait for the peer's reply to
// its close, which a peer could withhold to keep the connection open. It also knows how
// long a write has waited for the connection to take bytes: a peer that reads nothing
// leaves one waiting for good.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel::supervisor::device_ws {

namespace detail {

// Follows the server's outgoing frames (unmasked, as a server sends them) byte by byte.
class OutgoingFrames {
 public:
  // Takes the next written bytes; true when they completed a close frame.
  bool take(const unsigned char* bytes, std::size_t count);

 private:
  unsigned char header_[14] = {};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool close_ = false;
};

inline bool OutgoingFrames::take(const unsigned char* bytes, std::size_t count) {
  bool close_done = false;
  while (count > 0) {
    if (in_payload_) {
      const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, payload_left_));
      bytes += taken;
      count -= taken;
      payload_left_ -= taken;
    } else {
      header_[header_have_++] = *bytes++;
      --count;
      if (header_have_ == 2) {
        const unsigned length = header_[1] & 0x7F;
        header_need_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) != 0 ? 4 : 0);
      }
      if (header_have_ < header_need_) continue;
      const unsigned length = header_[1] & 0x7F;
      payload_left_ = length;
      if (length >= 126) {
        payload_left_ = 0;
        for (std::size_t i = 2; i < (length == 126 ? 4u : 10u); ++i) payload_left_ = (payload_left_ << 8) | header_[i];
      }
      close_ = (header_[0] & 0x0F) == 8;
      header_have_ = 0;
      header_need_ = 2;
      in_payload_ = true;
    }
    if (in_payload_ && payload_left_ == 0) {
      in_payload_ = false;
      if (close_) close_done = true;
    }
  }
  return close_done;
}

struct CloseWatch {
  bool following = false;  // frames are followed from the end of the upgrade on
  OutgoingFrames frames;
  std::function<void()> on_close_sent;  // set once the server is to end after its close
  // While a write is under way: when it began (each write ends as soon as the connection
  // has taken some bytes, so this is also when bytes were last taken).
  std::optional<std::chrono::steady_clock::time_point> write_since;
};

}  // namespace detail

template <class Next>
class CloseWatchStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit CloseWatchStream(Next next) : next_(std::move(next)) {}

  [[nodiscard]] executor_type get_executor() { return next_.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() { return next_; }
  [[nodiscard]] const next_layer_type& next_layer() const { return next_; }

  // From here on the bytes written are WebSocket frames.
  void follow_frames() { watch_->following = true; }
  // `action` runs (on the connection's strand) once a close frame of the server has been
  // written whole, from now on.
  void on_close_sent(std::function<void()> action) { watch_->on_close_sent = std::move(action); }
  // Since when the write under way has waited for the connection to take bytes; nothing
  // while none is under way.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> write_waiting_since() const {
    return watch_->write_since;
  }

  // The inner stream's own closing, for the WebSocket layer. Where that is a write (TLS's
  // close_notify) it counts as a write under way until it is done. (A plain socket's waits
  // on the peer's end instead, which is no write.)
  template <class Handler>
  void async_close_stream(boost::beast::role_type role, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if constexpr (requires { requires Next::closes_with_a_write; }) {
      const auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
      watch_->write_since = std::chrono::steady_clock::now();
      async_teardown(role, next_,
                     boost::asio::bind_executor(executor, [watch = watch_, handler = std::forward<Handler>(handler)](
                                                              boost::system::error_code error) mutable {
                       watch->write_since.reset();
                       std::move(handler)(error);
                     }));
    } else {
      async_teardown(role, next_, std::forward<Handler>(handler));
    }
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          // The completion keeps running where the caller's handler runs (the strand).
          const auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          watch_->write_since = std::chrono::steady_clock::now();
          next_.async_write_some(
              buffers,
              boost::asio::bind_executor(executor, [watch = watch_, buffers, handler = std::move(handler)](
                                                       boost::system::error_code error, std::size_t written) mutable {
                watch->write_since.reset();
                bool close_sent = false;
                if (watch->following) {
                  for (const auto piece : boost::beast::buffers_range(boost::beast::buffers_prefix(written, buffers))) {
                    close_sent =
                        watch->frames.take(static_cast<const unsigned char*>(piece.data()), piece.size()) || close_sent;
                  }
                }
                if (close_sent && watch->on_close_sent) std::exchange(watch->on_close_sent, nullptr)();
                std::move(handler)(error, written);
              }));
        },
        token, buffers);
  }

 private:
  Next next_;
  // Shared with the writes in flight, which may complete after the stream has moved.
  std::shared_ptr<detail::CloseWatch> watch_ = std::make_shared<detail::CloseWatch>();
};

// The WebSocket layer's closing of the stream: the inner stream's own.
template <class Next>
void teardown(boost::beast::role_type role, CloseWatchStream<Next>& stream, boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseWatchStream<Next>& stream, Handler&& handler) {
  stream.async_close_stream(role, std::forward<Handler>(handler));
}

}  // namespace vantrel::supervisor::device_ws
