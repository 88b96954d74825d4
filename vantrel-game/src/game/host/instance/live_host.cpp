#include "game/host/instance/live_host.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An observer, so that the live host does not take the question for an application that
// came and went (it would leave its stop reports to it for that moment).
constexpr std::string_view kHelloLine = "{\"cmd\":\"hello\",\"protocol\":1,\"observer\":true}\n";
// A host with busy servers may send their events ahead of the answer; past this many
// bytes without it, the host counts as not answering (the caller asks again later).
constexpr std::size_t kLongestWaitForAnswer = 1024 * 1024;

bool is_ready_line(std::string_view line) {
  const auto event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object()) return false;
  const auto kind = event.find("event");
  return kind != event.end() && kind->is_string() && kind->get<std::string>() == "ready";
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool published_host_answers(const fs::path& folder, const Discovery& record, std::chrono::milliseconds wait) {
  const fs::path path = folder / "host.sock";
  // A host of this folder names its own socket, in the form it writes; a record naming
  // anything else was not written by one, whatever listens there.
  if (record.endpoint != core::unicode::to_valid_utf8(path.native())) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);

  const auto deadline = Clock::now() + wait;
  // Without blocking: a host that takes no connections fills its queue, and a connect
  // would then wait for it.
  supervisor::unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  // A new connection has room for one short line.
  if (::send(socket.get(), kHelloLine.data(), kHelloLine.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kHelloLine.size())) {
    return false;
  }

  std::string pending;
  std::size_t taken = 0;
  char buffer[8192];
  while (taken <= kLongestWaitForAnswer) {
    pollfd readable{.fd = socket.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(socket.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    taken += static_cast<std::size_t>(got);
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      if (is_ready_line(std::string_view(pending).substr(0, end))) return true;
      pending.erase(0, end + 1);
    }
  }
  return false;
}

}  // namespace vantrel::game::host
