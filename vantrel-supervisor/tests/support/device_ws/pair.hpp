// One server-side WebSocket over a real loopback connection, on a scheduler of the test's own, with
// a bare-socket client at the other end: for the pieces of a peer connection (outbox, pump,
// teardown) without the whole server around them.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/raw_ws_client.hpp"

namespace vantrel::test {

class WebSocketPair {
 public:
  using ServerSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  WebSocketPair();
  WebSocketPair(const WebSocketPair&) = delete;
  WebSocketPair& operator=(const WebSocketPair&) = delete;
  ~WebSocketPair();

  // The connection's strand, on which everything of the server side runs.
  [[nodiscard]] const boost::asio::any_io_executor& strand() const { return strand_; }
  [[nodiscard]] const std::shared_ptr<ServerSocket>& server() const { return server_; }
  [[nodiscard]] RawWsClient& client() { return *client_; }

  // Runs the coroutine `make()` gives on the strand and waits for its end.
  template <class Make>
  auto run(Make&& make) {
    using Result = typename decltype(make())::value_type;
    std::promise<Result> done;
    auto future = done.get_future();
    boost::asio::co_spawn(strand_, make(), [&done](std::exception_ptr failure, auto... value) {
      if (failure) {
        done.set_exception(failure);
      } else {
        done.set_value(value...);
      }
    });
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<ServerSocket> server_;
  std::unique_ptr<RawWsClient> client_;
  std::thread thread_;
};

}  // namespace vantrel::test
