#include "support/paced_relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/loopback_connect.hpp"

namespace vantrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The most an eager relay holds for one client before it stops reading: far more than a
// test sends, so that it never holds anything back.
constexpr std::size_t eager_hold_limit = 256u * 1024 * 1024;

// Raises `most` to `now` when `now` is more.
void note_most(std::atomic<std::uint64_t>& most, std::size_t now) {
  std::uint64_t seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void relay_paced(int client, std::uint16_t target, const std::atomic<std::uint64_t>& pace, bool eager, int stop,
                 std::atomic<std::uint64_t>& most_held, std::atomic<std::uint64_t>* most_waiting) {
  const supervisor::unique_fd connection = connect_loopback(target);
  if (!connection) {
    ::close(client);
    return;
  }
  const int server = connection.get();
  const int yes = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);

  std::string down;  // the port's bytes not yet passed on to the client
  std::string up;    // the client's bytes not yet carried to the port
  bool server_open = true;
  bool client_open = true;
  bool down_shut = false;
  // The pace: bytes may move once their time has come; no credit builds up while idle.
  Clock::time_point paced_until = Clock::now();
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    // A pace of 0 moves nothing: the link has stopped for a while.
    const std::uint64_t asked = pace.load();
    const std::uint64_t rate = std::max<std::uint64_t>(1, asked);
    // A twentieth of a second's worth at a time: the pace is smooth, as a slow link's is.
    const std::size_t step = std::max<std::size_t>(1, rate / 20);
    const Clock::time_point now = Clock::now();
    paced_until = std::max(paced_until, now - std::chrono::milliseconds(50));
    const bool pace_allows = asked > 0 && paced_until <= now;
    // What may be read from the port now.
    const bool read_server = server_open && (eager ? down.size() < eager_hold_limit : down.empty() && pace_allows);
    // What may be written to the client now.
    const bool write_client = !down.empty() && (!eager || pace_allows);
    if (!server_open && down.empty() && !down_shut) {
      ::shutdown(client, SHUT_WR);
      down_shut = true;
    }
    if (!client_open && up.empty() && (down_shut || !server_open)) break;
    if (down_shut && !client_open) break;
    std::array<pollfd, 3> watched{
        {{server, static_cast<short>((read_server ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT)), 0},
         {client, static_cast<short>((client_open ? POLLIN : 0) | (write_client ? POLLOUT : 0)), 0},
         {stop, POLLIN, 0}}};
    int timeout = -1;
    if (!pace_allows && (eager ? !down.empty() : server_open && down.empty())) {
      timeout =
          asked == 0 ? 50 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(paced_until - now).count());
    }
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watched[2].revents != 0) break;
    if ((watched[0].revents & (POLLERR)) != 0 || (watched[1].revents & POLLERR) != 0) break;
    if (read_server && (watched[0].revents & (POLLIN | POLLHUP)) != 0) {
      const std::size_t most = eager ? buffer.size() : std::min(buffer.size(), step);
      const ssize_t got = ::recv(server, buffer.data(), most, 0);
      if (got == 0) {
        server_open = false;
      } else if (got > 0) {
        down.append(buffer.data(), static_cast<std::size_t>(got));
        if (!eager) paced_until += std::chrono::nanoseconds(static_cast<std::uint64_t>(got) * 1'000'000'000ull / rate);
        note_most(most_held, down.size());
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (write_client && (watched[1].revents & POLLOUT) != 0) {
      const std::size_t most = eager ? std::min(down.size(), step) : down.size();
      const ssize_t sent = ::send(client, down.data(), most, MSG_NOSIGNAL);
      if (sent > 0) {
        down.erase(0, static_cast<std::size_t>(sent));
        if (eager) paced_until += std::chrono::nanoseconds(static_cast<std::uint64_t>(sent) * 1'000'000'000ull / rate);
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (client_open && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      if (got == 0) {
        client_open = false;
      } else if (got > 0) {
        up.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (!up.empty()) {
      const ssize_t sent = ::send(server, up.data(), up.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        up.erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (!client_open && up.empty()) ::shutdown(server, SHUT_WR);
    if (most_waiting != nullptr) {
      int unread = 0;
      if (!server_open || ::ioctl(server, FIONREAD, &unread) != 0) unread = 0;
      note_most(*most_waiting, down.size() + static_cast<std::size_t>(std::max(unread, 0)));
    }
  }
  ::close(client);
}

PacedRelay::PacedRelay(std::uint16_t target, std::uint64_t rate, Mode mode) {
  supervisor::ChildCommand command;
  command.program = test_program("paced_relay");
  command.args = {std::to_string(target), std::to_string(rate), mode == Mode::eager ? "eager" : "reader"};
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) throw std::runtime_error("the relay could not be started");
  child_ = std::move(*child);
  auto lines = std::make_unique<LineReader>(child_.stdout_pipe.get());
  unsigned port = 0;
  const std::optional<std::string> first = lines->next();
  if (!first || std::sscanf(first->c_str(), "port %u", &port) != 1 || port == 0 || port > 65535) {
    child_.stdin_pipe.reset();
    (void)child_.handle->wait();
    throw std::runtime_error("the relay did not say where it listens");
  }
  port_ = static_cast<std::uint16_t>(port);
  reader_ = std::thread([this, lines = std::move(lines)] {
    while (const auto line = lines->next(std::chrono::hours(24))) {
      unsigned long long held = 0;
      unsigned long long waiting = 0;
      const int read = std::sscanf(line->c_str(), "held %llu waiting %llu", &held, &waiting);
      if (read >= 1) most_held_.store(held);
      if (read == 2) most_waiting_.store(waiting);
    }
  });
}

PacedRelay::PacedRelay(std::uint16_t target, std::uint64_t rate, Mode mode, InProcess)
    : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), rate_(rate) {
  LoopbackListener listening = listen_loopback(16);
  if (!stop_ || !listening.socket) throw std::runtime_error("the relay cannot listen");
  listener_ = std::move(listening.socket);
  port_ = listening.port;
  reader_ = std::thread([this, target, eager = mode == Mode::eager] {
    for (;;) {
      std::array<pollfd, 2> watched{{{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      if (watched[1].revents != 0) return;
      if (watched[0].revents == 0) continue;
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard guard(lock_);
      connections_.emplace_back([this, client, target, eager] {
        relay_paced(client, target, rate_, eager, stop_.get(), most_held_, &most_waiting_);
      });
    }
  });
}

void PacedRelay::set_rate(std::uint64_t rate) {
  if (child_.handle) {
    // The program takes its new pace from a line on its standard input.
    (void)supervisor::write_all(child_.stdin_pipe.get(), "rate " + std::to_string(rate) + "\n");
  } else {
    rate_.store(rate);
    most_waiting_.store(0);
  }
}

PacedRelay::~PacedRelay() {
  if (child_.handle) {
    child_.stdin_pipe.reset();  // its end of input ends it
    (void)child_.handle->wait();
  } else {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  reader_.join();
  std::lock_guard guard(lock_);
  for (auto& connection : connections_) connection.join();
}

}  // namespace vantrel::test
