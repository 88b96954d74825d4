#include "supervisor/fetcher/line_channel.hpp"

namespace vantrel::supervisor {

LineReceiver::Received LineReceiver::receive_for(std::chrono::milliseconds timeout) {
  auto received = receiver_.receive_until(std::chrono::steady_clock::now() + timeout);
  switch (received.status) {
    case ReceiveStatus::item: return {Outcome::line, std::move(*received.item)};
    case ReceiveStatus::disconnected: return {Outcome::disconnected, {}};
    case ReceiveStatus::empty: break;
  }
  return {Outcome::timed_out, {}};
}

std::pair<LineSender, LineReceiver> make_line_channel(std::size_t capacity) {
  auto channel = make_bounded_channel<std::string>(capacity);
  return {LineSender(std::move(channel.sender)), LineReceiver(std::move(channel.receiver))};
}

}  // namespace vantrel::supervisor
