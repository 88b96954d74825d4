#include "supervisor/errors/device_ws_hooks.hpp"

#include <mutex>
#include <vector>

namespace vantrel::supervisor::errors {
namespace {

struct ConsoleChannel {
  std::mutex lock;  // guards `listeners`
  std::vector<Sender<ConsoleMessage>> listeners;
};

ConsoleChannel& console_channel() {
  static ConsoleChannel channel;
  return channel;
}

}  // namespace

void publish_console_line(std::string server_id, std::string line) {
  auto& channel = console_channel();
  std::lock_guard guard(channel.lock);
  const ConsoleMessage message{std::move(server_id), std::move(line), 0, true};
  // A listener whose receiver is gone fails the send and is forgotten.
  std::erase_if(channel.listeners, [&](Sender<ConsoleMessage>& listener) { return !listener.send(message); });
}

Receiver<ConsoleMessage> subscribe_console_lines() {
  auto made = make_unbounded_channel<ConsoleMessage>();
  auto& channel = console_channel();
  std::lock_guard guard(channel.lock);
  channel.listeners.push_back(std::move(made.sender));
  return std::move(made.receiver);
}

}  // namespace vantrel::supervisor::errors
