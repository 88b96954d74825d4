#include "support/delay_relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_connect.hpp"

namespace vantrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// One direction of a relayed connection: what was read from `from`, each piece due to be
// written to `to` at its time, and the end of the stream when it came.
struct RelayedDirection {
  int from = -1;
  int to = -1;
  std::deque<std::pair<Clock::time_point, std::string>> pieces;
  bool ended = false;  // read its end (or an error)
  Clock::time_point end_due;
  bool shut = false;  // passed its end on
};

struct RelayedConnection {
  supervisor::unique_fd client;
  supervisor::unique_fd server;
  RelayedDirection up;
  RelayedDirection down;
};

bool write_whole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes what is due; false when the connection broke.
bool pass_due(RelayedDirection& direction, Clock::time_point now) {
  while (!direction.pieces.empty() && direction.pieces.front().first <= now) {
    if (!write_whole(direction.to, direction.pieces.front().second)) return false;
    direction.pieces.pop_front();
  }
  if (direction.ended && !direction.shut && direction.pieces.empty() && direction.end_due <= now) {
    ::shutdown(direction.to, SHUT_WR);
    direction.shut = true;
  }
  return true;
}

// When the next piece or end of the direction is due; max when none is.
Clock::time_point next_due(const RelayedDirection& direction) {
  if (!direction.pieces.empty()) return direction.pieces.front().first;
  if (direction.ended && !direction.shut) return direction.end_due;
  return Clock::time_point::max();
}

}  // namespace

DelayRelay::DelayRelay(std::uint16_t target, std::chrono::milliseconds round_trip)
    : target_(target),
      one_way_(round_trip / 2),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ || !stop_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void DelayRelay::run() {
  std::list<RelayedConnection> connections;
  for (;;) {
    std::vector<pollfd> watched{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    std::vector<RelayedDirection*> readers;
    Clock::time_point wake = Clock::time_point::max();
    for (RelayedConnection& connection : connections) {
      for (RelayedDirection* direction : {&connection.up, &connection.down}) {
        if (!direction->ended) {
          watched.push_back(pollfd{direction->from, POLLIN, 0});
          readers.push_back(direction);
        }
        wake = std::min(wake, next_due(*direction));
      }
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;
    const Clock::time_point now = Clock::now();
    if ((watched[1].revents & POLLIN) != 0) {
      supervisor::unique_fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      supervisor::unique_fd server = connect_loopback(target_);
      if (client && server) {
        RelayedConnection& added = connections.emplace_back();
        added.client = std::move(client);
        added.server = std::move(server);
        added.up.from = added.client.get();
        added.up.to = added.server.get();
        added.down.from = added.server.get();
        added.down.to = added.client.get();
      }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (watched[i + 2].revents == 0) continue;
      RelayedDirection& direction = *readers[i];
      char buffer[65'536];
      const ssize_t n = ::recv(direction.from, buffer, sizeof buffer, 0);
      if (n > 0) {
        direction.pieces.emplace_back(now + one_way_, std::string(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        direction.ended = true;
        direction.end_due = now + one_way_;
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      const bool whole = pass_due(it->up, now) && pass_due(it->down, now);
      if (!whole || (it->up.shut && it->down.shut)) {
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace vantrel::test
