#include "support/tcp_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace vantrel::test {
namespace {

using LinkClock = std::chrono::steady_clock;

// What the link's side of a client connection buffers: small, so that a client sees the
// link's pace in its own acknowledgements rather than megabytes taken at once, and a server
// sees within a few of the link's steps that its client has stopped reading (the kernel
// would otherwise let the link queue megabytes for the client, taken at the link's pace).
constexpr int link_receive_buffer = 16 * 1024;
constexpr int link_send_buffer = 16 * 1024;

sockaddr_in link_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool link_send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Ends a connection with a reset rather than a close, as a link that drops does.
void link_reset(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// One direction's pace, all connections together.
struct LinkPace {
  std::atomic<std::uint64_t> rate{0};  // bytes per second; 0 for no limit

  std::mutex lock;  // guards next_free
  LinkClock::time_point next_free{};

  // What one read takes: a twentieth of a second's worth, so that the pace is smooth.
  std::size_t chunk() const {
    const std::uint64_t now = rate.load();
    if (now == 0) return 64 * 1024;
    return std::clamp<std::size_t>(now / 20, 1024, 16 * 1024);
  }

  // Holds the caller until `bytes` fit in the rate.
  void hold(std::size_t bytes) {
    const std::uint64_t now = rate.load();
    if (now == 0) return;
    LinkClock::time_point until;
    {
      std::lock_guard guard(lock);
      const auto start = std::max(LinkClock::now(), next_free);
      next_free = start + std::chrono::nanoseconds(bytes * 1'000'000'000ull / now);
      until = next_free;
    }
    std::this_thread::sleep_until(until);
  }
};

}  // namespace

struct TcpLink::State {
  std::uint16_t server_port = 0;
  TcpLinkOptions options;
  std::uint16_t port = 0;
  std::array<int, 2> wake{-1, -1};  // readable while the link is down: every connection ends
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> absorbed{0};  // taken from clients by absorbing connections
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<bool> reset_made{false};
  std::atomic<std::uint64_t> trickle_rate{0};  // what the server sends, bytes a second per connection; 0 for none
  LinkPace up;
  LinkPace down;

  std::mutex lock;  // guards the members below
  int listener = -1;
  bool listening = false;
  std::thread acceptor;
  std::vector<std::thread> connections;

  // Carries what one read of `from` gives to `to`, at `pace`, adding it to `carried`.
  // False when the connection is to end at once: a failed read or send, or the reset due
  // past `reset_after`. `from_open` goes false at `from`'s end, which `to` is told of.
  bool carry_one_way(int from, int to, bool& from_open, LinkPace& pace, std::atomic<std::uint64_t>& carried,
                     const std::optional<std::uint64_t>& reset_after, std::vector<char>& buffer, std::size_t most) {
    ssize_t got = -1;
    do {
      got = ::recv(from, buffer.data(), std::min({buffer.size(), pace.chunk(), most}), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    if (got == 0) {
      from_open = false;
      ::shutdown(to, SHUT_WR);
      return true;
    }
    pace.hold(static_cast<std::size_t>(got));
    if (!link_send_all(to, buffer.data(), static_cast<std::size_t>(got))) return false;
    const auto total = carried.fetch_add(static_cast<std::uint64_t>(got)) + static_cast<std::uint64_t>(got);
    return !(reset_after && total >= *reset_after && !reset_made.exchange(true));
  }

  // Carries one connection as a proxy that absorbs: whatever the client sends is read at
  // once and kept, and goes on to the server at the upload rate, a piece every twentieth of
  // a second; what the server sends goes back as it comes. False when the connection is to
  // end at once.
  bool carry_absorbing(int client, int server, bool& client_open, bool& server_open) {
    std::vector<char> buffer(64 * 1024);
    std::string kept;
    std::size_t sent_from = 0;  // what of `kept` has gone on
    LinkClock::time_point next_piece = LinkClock::now();
    bool server_told_end = false;
    while (client_open || server_open || sent_from < kept.size()) {
      const auto now = LinkClock::now();
      const bool due = sent_from < kept.size();
      const int timeout_ms = due ? static_cast<int>(std::max<std::int64_t>(
                                       0, std::chrono::ceil<std::chrono::milliseconds>(next_piece - now).count()))
                                 : -1;
      const bool room = kept.size() - sent_from < options.absorbed_limit;
      std::array<pollfd, 3> watched{{{client_open && room ? client : -1, POLLIN, 0},
                                     {server_open ? server : -1, POLLIN, 0},
                                     {wake[0], POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || watched[2].revents != 0) return false;
      if (watched[0].revents != 0) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno != EINTR) return false;
        if (got == 0) client_open = false;
        if (got > 0) {
          if (sent_from == kept.size()) {
            kept.clear();
            sent_from = 0;
          }
          kept.append(buffer.data(), static_cast<std::size_t>(got));
          absorbed.fetch_add(static_cast<std::uint64_t>(got));
        }
      }
      if (watched[1].revents != 0 && !carry_one_way(server, client, server_open, down, downloaded,
                                                    options.download_reset_after, buffer, buffer.size())) {
        return false;
      }
      if (sent_from < kept.size() && LinkClock::now() >= next_piece) {
        // The rate as it is now: it may fall while the connection lasts.
        const std::uint64_t rate = std::max<std::uint64_t>(up.rate.load(), 1);
        const std::size_t piece = std::max<std::size_t>(1, rate / 20);
        const std::size_t size = std::min(piece, kept.size() - sent_from);
        if (!link_send_all(server, kept.data() + sent_from, size)) return false;
        sent_from += size;
        next_piece = LinkClock::now() + std::chrono::nanoseconds(size * 1'000'000'000ull / rate);
        const auto total = uploaded.fetch_add(size) + size;
        if (options.reset_after && total >= *options.reset_after && !reset_made.exchange(true)) return false;
      }
      if (!client_open && sent_from == kept.size() && !server_told_end) {
        ::shutdown(server, SHUT_WR);
        server_told_end = true;
      }
      if (!client_open && !server_open && sent_from == kept.size()) break;
    }
    return true;
  }

  void carry(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = link_loopback(server_port);
    const int server_buffer = options.server_receive_buffer;
    if (server < 0 ||
        (server_buffer > 0 && ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &server_buffer, sizeof server_buffer) != 0) ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      link_reset(client);
      return;
    }
    std::vector<char> buffer(64 * 1024);
    bool client_open = true;
    bool server_open = true;
    if (options.absorb_upload) {
      if (!carry_absorbing(client, server, client_open, server_open) || client_open || server_open) {
        link_reset(client);
        link_reset(server);
        return;
      }
      ::close(client);
      ::close(server);
      return;
    }
    // While the link trickles: when the server's next byte may go.
    LinkClock::time_point next_byte{};
    while (client_open || server_open) {
      const std::uint64_t trickle = trickle_rate.load();
      const auto now = LinkClock::now();
      const bool server_may = server_open && (trickle == 0 || now >= next_byte);
      const int timeout_ms =
          server_open && !server_may
              ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_byte - now).count())
              : -1;
      std::array<pollfd, 3> watched{
          {{client_open ? client : -1, POLLIN, 0}, {server_may ? server : -1, POLLIN, 0}, {wake[0], POLLIN, 0}}};
      const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || watched[2].revents != 0) break;
      if (watched[0].revents != 0 &&
          !carry_one_way(client, server, client_open, up, uploaded, options.reset_after, buffer, buffer.size())) {
        break;
      }
      if (watched[1].revents != 0) {
        if (!carry_one_way(server, client, server_open, down, downloaded, options.download_reset_after, buffer,
                           trickle == 0 ? buffer.size() : 1)) {
          break;
        }
        if (trickle != 0) next_byte = LinkClock::now() + std::chrono::nanoseconds(1'000'000'000ull / trickle);
      }
    }
    if (client_open || server_open) {
      link_reset(client);
      link_reset(server);
      return;
    }
    ::close(client);
    ::close(server);
  }

  void accept_loop(int from) {
    while (true) {
      const int client = ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard guard(lock);
      if (!listening) {
        if (client >= 0) link_reset(client);
        return;
      }
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      connections.emplace_back([this, client] { carry(client); });
    }
  }

  void listen() {
    char drained = 0;
    while (::read(wake[0], &drained, 1) > 0) {
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    const sockaddr_in address = link_loopback(port);
    // A link that absorbs keeps the kernel's own buffers, which grow to take what a client
    // sends at once, whether or not the link's thread gets to read it yet.
    const bool small_buffers = !options.absorb_upload;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (small_buffers &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &link_receive_buffer, sizeof link_receive_buffer) != 0) ||
        (small_buffers && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &link_send_buffer, sizeof link_send_buffer) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("the TCP link cannot listen on port " + std::to_string(port));
    }
    std::lock_guard guard(lock);
    listener = fd;
    listening = true;
    acceptor = std::thread([this, fd] { accept_loop(fd); });
  }

  void stop_listening() {
    std::thread ending;
    int fd = -1;
    {
      std::lock_guard guard(lock);
      if (!listening) return;
      listening = false;
      // Wakes the blocked accept; the acceptor then sees that the link is down.
      ::shutdown(listener, SHUT_RDWR);
      ending = std::move(acceptor);
      fd = std::exchange(listener, -1);
    }
    ending.join();
    ::close(fd);
    const char down = 'x';
    (void)!::write(wake[1], &down, 1);
    std::vector<std::thread> carried;
    {
      std::lock_guard guard(lock);
      carried.swap(connections);
    }
    for (auto& connection : carried) connection.join();
  }
};

TcpLink::TcpLink(std::uint16_t server_port, TcpLinkOptions options) : state_(std::make_shared<State>()) {
  state_->server_port = server_port;
  state_->options = options;
  state_->up.rate.store(options.upload_rate);
  state_->down.rate.store(options.download_rate);
  state_->port = free_loopback_port();
  if (::pipe2(state_->wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for the TCP link");
  try {
    state_->listen();
  } catch (...) {
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    throw;
  }
}

TcpLink::~TcpLink() {
  state_->stop_listening();
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

std::uint16_t TcpLink::port() const { return state_->port; }

std::string TcpLink::repository(std::string_view name) const {
  return "rest:https://127.0.0.1:" + std::to_string(state_->port) + "/" + std::string(name) + "/";
}

std::uint64_t TcpLink::uploaded() const { return state_->uploaded.load(); }

std::uint64_t TcpLink::taken() const {
  return state_->options.absorb_upload ? state_->absorbed.load() : state_->uploaded.load();
}

std::uint64_t TcpLink::downloaded() const { return state_->downloaded.load(); }

bool TcpLink::reset_made() const { return state_->reset_made.load(); }

void TcpLink::trickle(std::uint64_t bytes_per_second) { state_->trickle_rate.store(bytes_per_second); }

void TcpLink::set_upload_rate(std::uint64_t bytes_per_second) { state_->up.rate.store(bytes_per_second); }

void TcpLink::go_down() { state_->stop_listening(); }

void TcpLink::come_up() { state_->listen(); }

}  // namespace vantrel::test
