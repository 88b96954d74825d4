// A public connection's bytes as its TLS layer takes them: first the bytes read while looking
// for a PROXY header that turned out not to be one, then the socket's. The TLS layer reads
// and writes without waiting, and waits on the socket itself when there is nothing to read
// or no room to write. What is read from the socket, and each write, may be watched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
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
  // `wrote` runs each time bytes have been written to the socket, until it is replaced;
  // none by default.
  void on_write(std::function<void()> wrote) { wrote_ = std::move(wrote); }
  // `heard` runs each time bytes have been read from the socket, until it is replaced; none
  // by default.
  void on_read(std::function<void()> heard) { heard_ = std::move(heard); }

  // The bytes read into `out` (pending ones first), 0 at the end of the stream, or nothing
  // when none has come yet or the read failed (`error` says which).
  [[nodiscard]] std::optional<std::size_t> read_now(void* out, std::size_t size, boost::system::error_code& error);
  // The bytes the socket took, or nothing when it has no room now or the write failed
  // (`error` says which).
  [[nodiscard]] std::optional<std::size_t> write_now(const void* bytes, std::size_t size,
                                                     boost::system::error_code& error);

 private:
  next_layer_type socket_;
  std::string pending_;
  std::function<void()> wrote_;
  std::function<void()> heard_;
};

}  // namespace vantrel::supervisor::device_ws
