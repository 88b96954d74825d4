// A bounded channel of output lines between the pump threads that read a child's output
// and the one watcher that acts on them. A full channel makes the pumps wait, so a
// chatty child blocks on its pipe instead of growing memory. The channel reports
// disconnection once every sender is gone and every line has been taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "supervisor/threads/channel.hpp"

namespace vantrel::supervisor {

class LineSender {
 public:
  explicit LineSender(Sender<std::string> sender) : sender_(std::move(sender)) {}

  // Another sender on the same channel.
  [[nodiscard]] LineSender clone() const { return LineSender(sender_); }
  // Waits while the channel is full; false once the receiver is gone.
  bool send(std::string line) { return sender_.send(std::move(line)); }

 private:
  Sender<std::string> sender_;
};

class LineReceiver {
 public:
  enum class Outcome { line, timed_out, disconnected };
  struct Received {
    Outcome outcome = Outcome::timed_out;
    std::string line;
  };

  // Waiting senders give up once the receiver is gone.
  explicit LineReceiver(Receiver<std::string> receiver) : receiver_(std::move(receiver)) {}

  // The next line, waiting at most `timeout`.
  [[nodiscard]] Received receive_for(std::chrono::milliseconds timeout);

 private:
  Receiver<std::string> receiver_;
};

[[nodiscard]] std::pair<LineSender, LineReceiver> make_line_channel(std::size_t capacity);

}  // namespace vantrel::supervisor
