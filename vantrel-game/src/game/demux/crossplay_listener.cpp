#include "game/demux/crossplay_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/rcon/socket_address.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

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
  supervisor::Pipe* pipe = nullptr;
  std::size_t held = 0;  // bytes in the pipe not yet passed on
  bool ended = false;
  bool wants_source = false;       // waits for the source to become readable
  bool wants_destination = false;  // waits for the destination to take more
};

// A connection thread's two pipes, made for its first relay and kept for the next ones:
// a pipe comes back from a relay empty, or is closed then and made anew when next needed,
// so that no byte of one connection can reach another.
struct DemuxPipes {
  std::optional<supervisor::Pipe> upstream;
  std::optional<supervisor::Pipe> downstream;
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
      const ssize_t got = ::splice(direction.source, nullptr, direction.pipe->write_end.get(), nullptr,
                                   kDemuxSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        direction.wants_source = true;
        return;
      }
      if (got <= 0) break;
      direction.held = static_cast<std::size_t>(got);
    }
    const ssize_t put = ::splice(direction.pipe->read_end.get(), nullptr, direction.destination, nullptr,
                                 direction.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
// both sockets are closed on return. Both sockets are non-blocking.
void relay_demux_connection(unique_fd client, unique_fd server, DemuxPipes& pipes) {
  // Without its pipes the connection cannot be relayed; it is given up.
  for (std::optional<supervisor::Pipe>* pipe : {&pipes.upstream, &pipes.downstream}) {
    if (*pipe) continue;
    auto made = supervisor::make_pipe();
    if (!made) return;
    pipe->emplace(std::move(*made));
  }
  DemuxDirection upstream{.source = client.get(), .destination = server.get(), .pipe = &*pipes.upstream};
  DemuxDirection downstream{.source = server.get(), .destination = client.get(), .pipe = &*pipes.downstream};
  for (;;) {
    advance_demux_direction(upstream);
    advance_demux_direction(downstream);
    if (upstream.ended && downstream.ended) {
      // A direction that ended with bytes left in its pipe (its destination failed) leaves
      // that pipe to be closed.
      if (upstream.held != 0) pipes.upstream.reset();
      if (downstream.held != 0) pipes.downstream.reset();
      return;
    }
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
void demux_connection(const DemuxTargets& targets, unique_fd client, DemuxPipes& pipes) {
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
  // The relay waits on readiness, never in a read or a write. The socket was made with no
  // status flags, so this sets the one it needs.
  if (::fcntl(server->get(), F_SETFL, O_NONBLOCK) != 0) return;
  relay_demux_connection(std::move(client), std::move(*server), pipes);
}

// Waits until the stop event is readable or `wait_ms` has passed.
void pause_for_demux_stop(int stop_event, int wait_ms) {
  pollfd waiting{.fd = stop_event, .events = POLLIN, .revents = 0};
  (void)::poll(&waiting, 1, wait_ms);
}

}  // namespace

// The threads of one listener and what they share. Each thread waits on the listening
// socket itself and serves the connection it accepts, from its first bytes to the end of
// its relay, so that no connection waits for a hand-over between threads. Whenever a
// thread takes a connection while no other is left waiting, it starts one before it
// serves, so that accepting goes on however long a client holds its thread. A thread
// whose connection has ended waits for the next one, unless enough already wait.
class DemuxThreads : public std::enable_shared_from_this<DemuxThreads> {
 public:
  DemuxThreads(DemuxTargets targets, unique_fd listener, unique_fd stop_event)
      : targets_(std::move(targets)), listener_(std::move(listener)), stop_event_(std::move(stop_event)) {}

  // Starts the first waiting thread, named for the listener. It never ends for having too
  // many waiting beside it, so the listener's thread is there for as long as it listens.
  static std::expected<void, std::string> start(const std::shared_ptr<DemuxThreads>& threads) {
    {
      std::lock_guard guard(threads->lock_);
      ++threads->waiting_;
    }
    auto started = start_thread(threads, std::string(kDemuxThread), true);
    if (!started) {
      std::lock_guard guard(threads->lock_);
      --threads->waiting_;
    }
    return started;
  }

  // Ends every wait on the listener and closes it once no thread can touch it any more.
  // Connections taken before are still relayed; their threads end with them.
  void stop() {
    {
      std::lock_guard guard(lock_);
      if (stopped_) return;
      stopped_ = true;
    }
    const std::uint64_t one = 1;
    // Written once per listener: the counter is far from its limit, so the write cannot fail.
    (void)!::write(stop_event_.get(), &one, sizeof one);
    {
      std::unique_lock guard(lock_);
      none_waiting_.wait(guard, [&] { return waiting_ == 0; });
    }
    listener_.reset();
  }

 private:
  static std::expected<void, std::string> start_thread(const std::shared_ptr<DemuxThreads>& threads, std::string name,
                                                       bool keeper) {
    auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::move(name)},
                                           [threads, keeper] { threads->serve(keeper); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    // Each thread ends by itself: once the listener has stopped and its connection, if it
    // has one, has ended; or when its connection has ended and enough others wait.
    thread->detach();
    return {};
  }

  // The body of every thread; it is counted in waiting_ when it starts.
  void serve(bool keeper) {
    block_sigpipe_in_this_thread();
    const unique_fd wait = make_wait();
    DemuxPipes pipes;
    for (;;) {
      std::optional<unique_fd> connection = next_connection(wait.get());
      if (!connection) return;
      demux_connection(targets_, std::move(*connection), pipes);
      std::lock_guard guard(lock_);
      --active_;
      if (active_ < kDemuxMostConnections) full_ = false;
      if (stopped_ || (!keeper && waiting_ >= kDemuxIdleThreads)) return;
      ++waiting_;
    }
  }

  // The thread's own wait on the listener. The listener is marked exclusive, so that a
  // connection wakes one waiting thread rather than all of them; the stop wakes them all.
  // Without it (no descriptor left) the thread waits with poll on both instead, woken with
  // every other such thread, all but one of which find nothing to accept.
  [[nodiscard]] unique_fd make_wait() const {
    unique_fd wait(::epoll_create1(EPOLL_CLOEXEC));
    if (!wait) return wait;
    epoll_event listener_event{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.u32 = 0}};
    epoll_event stop_event{.events = EPOLLIN, .data = {.u32 = 1}};
    if (::epoll_ctl(wait.get(), EPOLL_CTL_ADD, listener_.get(), &listener_event) != 0 ||
        ::epoll_ctl(wait.get(), EPOLL_CTL_ADD, stop_event_.get(), &stop_event) != 0) {
      return unique_fd();
    }
    return wait;
  }

  // Until a connection waits on the listener or the stop comes, however long that is.
  void wait_for_listener(int wait) const {
    if (wait >= 0) {
      std::array<epoll_event, 2> events{};
      (void)::epoll_wait(wait, events.data(), static_cast<int>(events.size()), -1);
      return;
    }
    std::array<pollfd, 2> waiting{pollfd{.fd = stop_event_.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = listener_.get(), .events = POLLIN, .revents = 0}};
    (void)::poll(waiting.data(), waiting.size(), -1);
  }

  // The next connection this thread is to serve, counted as open; none once the listener
  // has stopped. The thread is counted in waiting_ until it returns, and only a thread so
  // counted touches the listening socket.
  std::optional<unique_fd> next_connection(int wait) {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (stopped_) {
          if (--waiting_ == 0) none_waiting_.notify_all();
          return std::nullopt;
        }
      }
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      // Non-blocking from the start: the first bytes are read without waiting and the relay
      // waits on readiness, never in a read.
      const int accepted =
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_for_listener(wait);
        } else {
          // A failing accept (no descriptors left, say) would fail again at once.
          pause_for_demux_stop(stop_event_.get(), kDemuxAcceptPauseMs);
        }
        continue;
      }
      unique_fd connection(accepted);
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        connection.reset();
        pause_for_demux_stop(stop_event_.get(), kDemuxAcceptPauseMs);
        continue;
      }
      if (take(connection)) return connection;
    }
  }

  // Counts the connection as open and this thread as no longer waiting, starting a thread
  // to wait in its place when none is left. False when the connection was closed instead:
  // past the limit, or when no thread could be started to go on accepting.
  bool take(unique_fd& connection) {
    bool replace = false;
    {
      std::unique_lock guard(lock_);
      // The connections come through the public tunnel: past the limit a new one is
      // closed at once rather than served, and one line says so each time the limit is
      // reached.
      if (active_ >= kDemuxMostConnections) {
        const bool first = !full_;
        full_ = true;
        guard.unlock();
        connection.reset();
        if (first) {
          const std::string line =
              fmt::format("crossplay listener: {} connections are open; new ones are closed until one ends\n",
                          kDemuxMostConnections);
          (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        return false;
      }
      ++active_;
      // Counted before it runs, so that no other thread starts one more for the same gap.
      // The limit still leaves one waiting, to turn away what comes past it.
      if (waiting_ == 1 && !stopped_) {
        replace = true;
      } else {
        --waiting_;
      }
    }
    if (!replace) return true;
    // The new thread takes this one's place in the count; without it this thread stays
    // waiting and the connection is given up, so that accepting never stops.
    if (start_thread(shared_from_this(), std::string(), false)) return true;
    {
      std::lock_guard guard(lock_);
      --active_;
    }
    connection.reset();
    return false;
  }

  const DemuxTargets targets_;
  unique_fd listener_;  // closed by stop() once waiting_ is 0
  const unique_fd stop_event_;
  std::mutex lock_;  // guards waiting_, active_, full_ and stopped_
  std::condition_variable none_waiting_;
  std::size_t waiting_ = 0;  // threads waiting on the listener or accepting from it
  std::size_t active_ = 0;   // connections taken and not yet ended
  bool full_ = false;        // the limit was reached and has not been left since
  bool stopped_ = false;
};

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
  unique_fd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) return std::unexpected(supervisor::os_error_text(errno));
  auto threads = std::make_shared<DemuxThreads>(DemuxTargets{spec.java, spec.signaling}, std::move(listener),
                                                std::move(stop_event));
  if (auto started = DemuxThreads::start(threads); !started) return std::unexpected(std::move(started.error()));
  return CrossplayListener(std::move(threads));
}

CrossplayListener::~CrossplayListener() { stop(); }

void CrossplayListener::stop() {
  if (threads_) threads_->stop();
  threads_.reset();
}

void stop_crossplay_listener(CrossplayListener& listener) { listener.stop(); }

}  // namespace vantrel::game::demux
