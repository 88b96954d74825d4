// A byte stream that gives some bytes already read back before it reads from the socket:
// what was read while looking for a PROXY header and turned out not to be one. Writes, and
// everything else, go straight to the socket. Writes and the bytes read from the socket may
// be watched. The TLS layer runs over it unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel::supervisor::device_ws {

class PrefixedStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  PrefixedStream(next_layer_type socket, std::string pending)
      : socket_(std::move(socket)), pending_(std::move(pending)) {}

  [[nodiscard]] executor_type get_executor() { return socket_.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() { return socket_; }
  [[nodiscard]] lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  [[nodiscard]] const std::string& pending() const { return pending_; }
  // `wrote` runs each time a write starts (on the thread that starts it), until it is
  // replaced; none by default.
  void on_write(std::function<void()> wrote) { wrote_ = std::move(wrote); }
  // `heard` runs each time bytes have been read from the socket (where the read's handler
  // runs, before it), until it is replaced; none by default.
  void on_read(std::function<void()> heard) { *heard_ = std::move(heard); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (pending_.empty()) {
            if (!*heard_) {
              socket_.async_read_some(buffers, std::move(handler));
              return;
            }
            const auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
            socket_.async_read_some(
                buffers,
                boost::asio::bind_executor(executor, [heard = heard_, handler = std::move(handler)](
                                                         boost::system::error_code error, std::size_t count) mutable {
                  if (count > 0 && *heard) (*heard)();
                  std::move(handler)(error, count);
                }));
            return;
          }
          const std::size_t taken = boost::asio::buffer_copy(buffers, boost::asio::buffer(pending_));
          pending_.erase(0, taken);
          // Completed as if read, but never inside the initiating call.
          const auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::post(executor, [handler = std::move(handler), taken]() mutable {
            std::move(handler)(boost::system::error_code(), taken);
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (wrote_) wrote_();
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type socket_;
  std::string pending_;
  std::function<void()> wrote_;
  // Shared with the read in flight, which sees the watch as it is when the read completes.
  std::shared_ptr<std::function<void()>> heard_ = std::make_shared<std::function<void()>>();
};

// The WebSocket layer's closing of the stream: the socket's own.
inline void teardown(boost::beast::role_type role, PrefixedStream& stream, boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, PrefixedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vantrel::supervisor::device_ws
