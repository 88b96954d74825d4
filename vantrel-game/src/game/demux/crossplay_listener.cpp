#include "game/demux/crossplay_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/child_command.hpp"
#include "supervisor/rcon/socket_address.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::game::demux {

namespace {

using Clock = std::chrono::steady_clock;
using supervisor::unique_fd;

constexpr std::string_view kDemuxThread = "crossplay-demux";
constexpr int kDemuxBacklog = 128;
// The accept loop's pause after a failed accept; a stop cuts it short.
constexpr int kDemuxAcceptPauseMs = 50;
constexpr std::size_t kDemuxPeekChunk = 4096;
// How many connection threads may wait for a next connection once theirs has ended.
constexpr std::size_t kDemuxIdleThreads = 4;
// The most one splice asks for: a pipe's default size. The pipes keep that size, since
// every page of a larger one counts against the user's pipe allowance, shared with all
// their programs, and past it every new pipe of theirs gets only a page or two; a
// megabyte pipe moved a stream only about 5 % faster.
constexpr std::size_t kDemuxSpliceChunk = 64 * 1024;

constexpr std::array<std::string_view, 7> kSignalingMethods{"GET ", "POST", "HEAD", "PUT ", "OPTI", "DELE", "PATC"};

struct DemuxTargets {
  protocol::Target java;
  protocol::Target signaling;
};

// A relay thread must never be ended by SIGPIPE when its peer has gone: the failed write
// ends the copy instead. The signal is thread-directed, so blocking it here is enough.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Each leg of a relay passes segments on as they come: holding a small one back until the
// last is acknowledged (Nagle) would add a wait the endpoints did not ask for.
void set_no_delay(int socket) {
  const int no_delay = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
}

// One direction of a relay: source -> pipe -> destination, inside the kernel (splice), so
// the relay holds no data of its own beyond what sits in the pipe.
struct DemuxDirection {
  int source = -1;
  int destination = -1;
  supervisor::Pipe pipe;
  std::size_t held = 0;  // bytes in the pipe not yet passed on
  bool ended = false;
  bool wants_source = false;       // waits for the source to become readable
  bool wants_destination = false;  // waits for the destination to take more
};

// Moves what it can without waiting. A direction that ends (end of stream or an error on
// either side) shuts its destination down both ways, so that the opposite direction sees
// the end of its source and ends too.
void advance_demux_direction(DemuxDirection& direction) {
  direction.wants_source = false;
  direction.wants_destination = false;
  while (!direction.ended) {
    if (direction.held == 0) {
      // The pipe is refilled only once empty, so it never holds more than one read's worth.
      const ssize_t got = ::splice(direction.source, nullptr, direction.pipe.write_end.get(), nullptr,
                                   kDemuxSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        direction.wants_source = true;
        return;
      }
      if (got <= 0) break;
      direction.held = static_cast<std::size_t>(got);
    }
    const ssize_t put = ::splice(direction.pipe.read_end.get(), nullptr, direction.destination, nullptr, direction.held,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      direction.wants_destination = true;
      return;
    }
    if (put <= 0) break;
    direction.held -= static_cast<std::size_t>(put);
  }
  if (!direction.ended) {
    direction.ended = true;
    (void)::shutdown(direction.destination, SHUT_RDWR);
  }
}

// Relays a connection both ways on the calling thread until both directions have ended;
// both sockets are closed on return.
void relay_demux_connection(unique_fd client, unique_fd server) {
  // Without its pipes or in blocking mode the connection cannot be relayed; it is given up.
  auto upstream_pipe = supervisor::make_pipe();
  auto downstream_pipe = supervisor::make_pipe();
  if (!upstream_pipe || !downstream_pipe) return;
  for (const int socket : {client.get(), server.get()}) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)) return;
  }
  DemuxDirection upstream{.source = client.get(), .destination = server.get(), .pipe = std::move(*upstream_pipe)};
  DemuxDirection downstream{.source = server.get(), .destination = client.get(), .pipe = std::move(*downstream_pipe)};
  for (;;) {
    advance_demux_direction(upstream);
    advance_demux_direction(downstream);
    if (upstream.ended && downstream.ended) return;
    const auto interest = [](int socket, bool read, bool write) {
      const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
      // A socket nobody waits on is left out: once shut down it would report a hang-up
      // at every poll.
      return pollfd{.fd = events != 0 ? socket : -1, .events = events, .revents = 0};
    };
    std::array<pollfd, 2> waiting{interest(client.get(), upstream.wants_source, downstream.wants_destination),
                                  interest(server.get(), downstream.wants_source, upstream.wants_destination)};
    (void)::poll(waiting.data(), waiting.size(), -1);
  }
}

// One blocking connect, repeated when interrupted; "already connected" counts as success.
bool connect_demux_socket(int socket, const sockaddr* address, socklen_t length) {
  int connected = ::connect(socket, address, length);
  // An interrupted connect goes on in the background; asking again reports how it ended.
  while (connected != 0 && (errno == EINTR || errno == EALREADY || errno == EINPROGRESS)) {
    pollfd waiting{.fd = socket, .events = POLLOUT, .revents = 0};
    (void)::poll(&waiting, 1, -1);
    connected = ::connect(socket, address, length);
  }
  return connected == 0 || errno == EISCONN;
}

std::optional<unique_fd> connect_to_demux_target(const protocol::Target& target, std::string& failure) {
  // A host written as an address is that address alone: no resolver is asked.
  if (const auto literal = supervisor::literal_socket_address(target.host, target.port)) {
    unique_fd socket(::socket(literal->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (socket && connect_demux_socket(socket.get(), literal->get(), literal->length)) return socket;
    failure = supervisor::os_error_text(errno);
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (const int resolved = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); resolved != 0) {
    failure = resolved == EAI_SYSTEM ? supervisor::os_error_text(errno) : std::string(::gai_strerror(resolved));
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  failure = "could not resolve to any addresses";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    unique_fd socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket) {
      failure = supervisor::os_error_text(errno);
      continue;
    }
    if (connect_demux_socket(socket.get(), address->ai_addr, address->ai_addrlen)) return socket;
    failure = supervisor::os_error_text(errno);
  }
  return std::nullopt;
}

// Reads until the deciding bytes are in, the client stops sending, or the deadline. Bytes
// already waiting are taken without a wait; the wait is the poll's, so the socket's own
// receive time limit is never touched.
std::string peek_first_bytes(int client) {
  std::string first;
  std::array<char, kDemuxPeekChunk> scratch;
  const Clock::time_point deadline = Clock::now() + kDemuxPeekDeadline;
  while (first.size() < kDemuxDecidingBytes) {
    const ssize_t got = ::recv(client, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got > 0) {
      first.append(scratch.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) break;
    const timespec limit{.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(remaining.count() % 1'000'000'000)};
    pollfd waiting{.fd = client, .events = POLLIN, .revents = 0};
    const int ready = ::ppoll(&waiting, 1, &limit, nullptr);
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
  }
  return first;
}

// One accepted connection, from its first bytes to the end of both copies.
void demux_connection(const DemuxTargets& targets, unique_fd client) {
  const std::string first = peek_first_bytes(client.get());
  const bool signaling = choose_demux_target(first) == DemuxTarget::signaling;
  const protocol::Target& target = signaling ? targets.signaling : targets.java;

  std::string failure;
  std::optional<unique_fd> server = connect_to_demux_target(target, failure);
  if (!server) {
    // One whole line, unstamped, so that lines of concurrent connections never mix.
    const std::string line = fmt::format("crossplay listener: {} at {}:{} did not take the connection: {}\n",
                                         signaling ? "Geyser's signaling" : "Java", target.host, target.port, failure);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // The client's leg has it from the listener, whose connections inherit it.
  set_no_delay(server->get());
  if (!first.empty() && !supervisor::socket_write_all(server->get(), first)) return;
  relay_demux_connection(std::move(client), std::move(*server));
}

// The connection threads of one listener. A thread whose connection has ended waits for
// the next one rather than ending, so that a new connection is taken at once instead of
// after a thread has been made for it. Once the listener stops, the waiting threads end.
class DemuxConnectionThreads {
 public:
  explicit DemuxConnectionThreads(DemuxTargets targets) : targets_(std::move(targets)) {}

  // Hands the connection to a waiting thread, or starts one for it. When no thread can be
  // made, the connection closes with the body that was to take it.
  static void take(const std::shared_ptr<DemuxConnectionThreads>& threads, unique_fd connection) {
    {
      std::unique_lock guard(threads->lock_);
      // The connections come through the public tunnel: past the limit a new one is
      // closed at once rather than given a thread, and one line says so each time the
      // limit is reached.
      if (threads->active_ >= kDemuxMostConnections) {
        const bool first = !threads->full_;
        threads->full_ = true;
        guard.unlock();
        connection.reset();
        if (first) {
          const std::string line =
              fmt::format("crossplay listener: {} connections are open; new ones are closed until one ends\n",
                          kDemuxMostConnections);
          (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        return;
      }
      ++threads->active_;
      if (threads->handed_.size() < threads->idle_) {
        threads->handed_.push_back(std::move(connection));
        guard.unlock();
        threads->arrived_.notify_one();
        return;
      }
    }
    auto thread = supervisor::spawn_thread(
        supervisor::ThreadOptions{}, [threads, client = std::make_shared<unique_fd>(std::move(connection))]() mutable {
          threads->serve(std::move(*client));
        });
    // Each thread ends by itself: when its connection has ended and no other is wanted, or
    // once the listener has stopped; nobody joins it.
    if (thread) {
      thread->detach();
    } else {
      threads->connection_ended();
    }
  }

  // Connections handed over before the stop are still relayed.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    arrived_.notify_all();
  }

 private:
  void serve(unique_fd connection) {
    block_sigpipe_in_this_thread();
    for (;;) {
      demux_connection(targets_, std::move(connection));
      connection_ended();
      std::unique_lock guard(lock_);
      if (stopped_ || idle_ >= kDemuxIdleThreads) return;
      ++idle_;
      arrived_.wait(guard, [&] { return !handed_.empty() || stopped_; });
      --idle_;
      if (handed_.empty()) return;
      connection = std::move(handed_.back());
      handed_.pop_back();
    }
  }

  void connection_ended() {
    std::lock_guard guard(lock_);
    --active_;
    if (active_ < kDemuxMostConnections) full_ = false;
  }

  const DemuxTargets targets_;
  std::mutex lock_;  // guards handed_, idle_, active_, full_ and stopped_
  std::condition_variable arrived_;
  std::vector<unique_fd> handed_;  // connections not yet taken; never more than idle_
  std::size_t idle_ = 0;           // threads waiting for a connection
  std::size_t active_ = 0;         // connections handed over or being relayed
  bool full_ = false;              // the limit was reached and has not been left since
  bool stopped_ = false;
};

// Waits until the stop event is readable or `wait_ms` has passed (-1: no limit), and, with
// a listener given, until a connection is waiting on it.
void wait_for_demux_event(int stop_event, int listener, int wait_ms) {
  std::array<pollfd, 2> waiting{pollfd{.fd = stop_event, .events = POLLIN, .revents = 0},
                                pollfd{.fd = listener, .events = POLLIN, .revents = 0}};
  (void)::poll(waiting.data(), listener >= 0 ? 2 : 1, wait_ms);
}

void demux_accept_loop(DemuxTargets targets, std::shared_ptr<DemuxStopSignal> stop, unique_fd listener) {
  const auto threads = std::make_shared<DemuxConnectionThreads>(std::move(targets));
  while (!stop->requested.load()) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // Non-blocking from the start: the first bytes are read without waiting and the relay
    // waits on readiness, never in a read.
    const int accepted =
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing waiting: sleep until a connection or the stop comes, however long that is.
        wait_for_demux_event(stop->event.get(), listener.get(), -1);
      } else {
        // A failing accept (no descriptors left, say) would fail again at once.
        wait_for_demux_event(stop->event.get(), -1, kDemuxAcceptPauseMs);
      }
      continue;
    }
    unique_fd connection(accepted);
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      connection.reset();
      wait_for_demux_event(stop->event.get(), -1, kDemuxAcceptPauseMs);
      continue;
    }
    DemuxConnectionThreads::take(threads, std::move(connection));
  }
  threads->stop();
}

}  // namespace

DemuxTarget choose_demux_target(std::string_view first_bytes) {
  if (first_bytes.size() >= 2 && first_bytes[0] == 0x16 && first_bytes[1] == 0x03) return DemuxTarget::signaling;
  if (first_bytes.size() >= kDemuxDecidingBytes) {
    for (std::string_view method : kSignalingMethods) {
      if (first_bytes.substr(0, kDemuxDecidingBytes) == method) return DemuxTarget::signaling;
    }
  }
  return DemuxTarget::java;
}

std::expected<CrossplayListener, std::string> start_crossplay_listener(const protocol::DemuxSpec& spec) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(supervisor::os_error_text(errno));
  const int reuse = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  set_no_delay(listener.get());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(spec.listen_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kDemuxBacklog) != 0) {
    return std::unexpected(supervisor::os_error_text(errno));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(supervisor::os_error_text(errno));
  }
  auto stop = std::make_shared<DemuxStopSignal>();
  stop->event = unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop->event) return std::unexpected(supervisor::os_error_text(errno));
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::string(kDemuxThread)},
                                         [targets = DemuxTargets{spec.java, spec.signaling}, stop,
                                          socket = std::make_shared<unique_fd>(std::move(listener))]() mutable {
                                           demux_accept_loop(std::move(targets), std::move(stop), std::move(*socket));
                                         });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return CrossplayListener(std::move(stop), std::move(*thread));
}

void CrossplayListener::stop() {
  if (stop_ && thread_) {
    stop_->requested.store(true);
    const std::uint64_t one = 1;
    // Written once per listener: the counter is far from its limit, so the write cannot fail.
    (void)!::write(stop_->event.get(), &one, sizeof one);
  }
  // A loop that failed inside has ended all the same.
  if (thread_) (void)thread_->join();
  thread_.reset();
}

void stop_crossplay_listener(CrossplayListener& listener) { listener.stop(); }

}  // namespace vantrel::game::demux
