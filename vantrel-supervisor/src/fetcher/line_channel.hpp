// A bounded channel of output lines between the pump threads that read a child's output
// and the one watcher that acts on them. A full channel makes the pumps wait, so a
// chatty child blocks on its pipe instead of growing memory. The channel reports
// disconnection once every sender is gone and every line has been taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace vantrel::supervisor {

namespace detail {
struct LineChannelState;
}

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineChannelState> state);
  LineSender(LineSender&& other) noexcept = default;
  LineSender& operator=(LineSender&& other) noexcept;
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  ~LineSender();

  // Another sender on the same channel.
  [[nodiscard]] LineSender clone() const;
  // Waits while the channel is full; false once the receiver is gone.
  bool send(std::string line);

 private:
  void drop() noexcept;
  std::shared_ptr<detail::LineChannelState> state_;
};

class LineReceiver {
 public:
  enum class Outcome { line, timed_out, disconnected };
  struct Received {
    Outcome outcome = Outcome::timed_out;
    std::string line;
  };

  explicit LineReceiver(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) = delete;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  // Waiting senders give up once the receiver is gone.
  ~LineReceiver();

  // The next line, waiting at most `timeout`.
  [[nodiscard]] Received receive_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::LineChannelState> state_;
};

[[nodiscard]] std::pair<LineSender, LineReceiver> make_line_channel(std::size_t capacity);

}  // namespace vantrel::supervisor
