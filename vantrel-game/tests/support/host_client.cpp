#include "support/host_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::test {

HostClient::HostClient(supervisor::unique_fd socket)
    : socket_(std::move(socket)), reader_(std::make_unique<LineReader>(socket_.get())) {}

std::optional<HostClient> HostClient::connect(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    supervisor::unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return HostClient(std::move(socket));
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A host that has gone makes the send fail rather than end the test with SIGPIPE.
bool HostClient::send_raw(std::string_view bytes) {
  return supervisor::socket_write_all(socket_.get(), bytes).has_value();
}

bool HostClient::send(const core::json::Value& request) { return send_raw(core::json::write_compact(request) + "\n"); }

bool HostClient::send(std::string_view request_text) { return send_raw(std::string(request_text) + "\n"); }

std::optional<std::string> HostClient::next_line(std::chrono::milliseconds timeout) { return reader_->next(timeout); }

std::optional<core::json::Value> HostClient::next_event(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  auto value = core::json::parse_value(*line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<core::json::Value> HostClient::event_of(std::string_view kind, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next_event(left);
    if (!event) return std::nullopt;
    if (event->is_object() && event->value("event", "") == kind) return event;
  }
}

std::optional<core::json::Value> HostClient::status(std::chrono::milliseconds timeout) {
  if (!send(R"({"cmd":"status"})")) return std::nullopt;
  return event_of("status", timeout);
}

std::optional<std::string> HostClient::rest_until_closed(std::chrono::milliseconds timeout) {
  std::string rest = reader_->take_buffered();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[64 * 1024];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{socket_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t n = ::read(socket_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as the end too: the host may close with a line of the client's unread.
    if (n <= 0) return rest;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
}

bool HostClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!reader_->next(left)) return std::chrono::steady_clock::now() < deadline;
  }
}

void HostClient::shutdown_write() { (void)::shutdown(socket_.get(), SHUT_WR); }

}  // namespace vantrel::test
