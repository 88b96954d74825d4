#include "game/host/clients/reader.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "game/host/reports/job_thread.hpp"
#include "game/protocol/request_line.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/log/limited.hpp"
#include "supervisor/panic.hpp"

namespace vantrel::game::host {

struct ClientReaderInbox {
  struct Arrival {
    ClientId id = 0;
    supervisor::unique_fd socket;
    std::shared_ptr<ClientFlow> flow;
  };
  std::mutex lock;  // guards `arrivals`, `asked_back` and `closed`
  // Clients handed over and not yet taken into the reader's epoll set.
  std::vector<Arrival> arrivals;
  // Clients held back that may have caught up since.
  std::vector<ClientId> asked_back;
  bool closed = false;
  // An eventfd in the reader's epoll set, written whenever the members above change.
  supervisor::unique_fd wake;
};

namespace {

constexpr std::size_t kClientReadBuffer = 8 * 1024;
// Reads of one client per wake-up of the reader: a client that sends without pause must
// leave the reader's turn to the others.
constexpr int kClientReadsPerTurn = 8;
// Ready descriptors the reader takes from one wait.
constexpr int kReadyAtOnce = 64;
// The key of the inbox's wake-up in the epoll set; client ids start at 1.
constexpr std::uint64_t kInboxKey = 0;

// Posts one line: a JSON object as a request; anything else is skipped. False when the
// loop has gone.
bool client_handle_line(HostSender& post, ClientId id, const std::shared_ptr<ClientFlow>& flow, std::string_view line) {
  auto request = protocol::read_object_line(line);
  if (!request) {
    supervisor::log_limited("Ignoring invalid JSON from a client.");
    return true;
  }
  return post.send(
      ClientRequest{std::move(request->object), id, RequestTicket(flow), std::move(request->repeated_key)});
}

enum class ClientBytes { taken, held, too_long, loop_gone };

// One client as the reader holds it: its own descriptor and the line it has begun.
struct ReadingClient {
  supervisor::unique_fd socket;
  std::shared_ptr<ClientFlow> flow;
  std::string line;
  // Bytes read and not yet cut into lines: the client was held back in their middle.
  std::string unread;
  // Held back: out of the epoll set until the host has caught up with it.
  bool held = false;
};

// Adds `chunk` to the client's unfinished line, posting each line it completes, until the
// client is too far ahead of the host: the rest of the chunk then waits in `unread`.
ClientBytes client_take_bytes(HostSender& post, ClientId id, ReadingClient& client, std::string_view chunk) {
  std::string& line = client.line;
  while (!chunk.empty()) {
    if (client.flow->hold_if_ahead()) {
      client.unread.assign(chunk);
      return ClientBytes::held;
    }
    const std::size_t feed = chunk.find('\n');
    const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
    // A line longer than the limit is refused as soon as it is certain to be.
    const std::size_t limit = feed == std::string_view::npos ? kLongestRequestLine : kLongestRequestLine - 1;
    if (line.size() + (feed == std::string_view::npos ? take : feed) > limit) {
      supervisor::log_limited("A client sent a command longer than one MiB; closing it.");
      return ClientBytes::too_long;
    }
    line.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (feed != std::string_view::npos) {
      if (!client_handle_line(post, id, client.flow, line)) return ClientBytes::loop_gone;
      line.clear();
      // Ten thousand idle clients must not each keep the room of their longest line.
      if (line.capacity() > kClientReadBuffer) line.shrink_to_fit();
    }
  }
  return ClientBytes::taken;
}

enum class ClientTurn { open, held, ended, loop_gone };

ClientTurn client_turn_after(HostSender& post, ClientId id, const ReadingClient& client, ClientBytes taken) {
  switch (taken) {
    case ClientBytes::taken: return ClientTurn::open;
    case ClientBytes::held: return ClientTurn::held;
    case ClientBytes::too_long:
      // Shut down both ways: a writer blocked in a send to a client that does not read
      // returns now, and the client sees its end.
      (void)::shutdown(client.socket.get(), SHUT_RDWR);
      return post.send(ClientGone{id}) ? ClientTurn::ended : ClientTurn::loop_gone;
    case ClientBytes::loop_gone: return ClientTurn::loop_gone;
  }
  return ClientTurn::loop_gone;
}

// Reads what the client has sent, a bounded amount at a time; at the end of its stream a
// last unfinished line counts too. Reads never wait: the socket's other descriptors (the
// writer's) keep waiting sends, so it is the read that asks not to wait, not the socket.
ClientTurn client_read_turn(HostSender& post, ClientId id, ReadingClient& client, std::span<char> buffer) {
  for (int reads = 0; reads < kClientReadsPerTurn; ++reads) {
    // A client already ahead is not read at all: what it sends waits in its socket.
    if (client.flow->hold_if_ahead()) return ClientTurn::held;
    const ssize_t n = ::recv(client.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ClientTurn::open;
    if (n <= 0) {
      if (!client.line.empty() && !client_handle_line(post, id, client.flow, client.line)) return ClientTurn::loop_gone;
      return post.send(ClientGone{id}) ? ClientTurn::ended : ClientTurn::loop_gone;
    }
    const ClientTurn turn = client_turn_after(
        post, id, client,
        client_take_bytes(post, id, client, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    if (turn != ClientTurn::open) return turn;
    // A short read has emptied the socket.
    if (static_cast<std::size_t>(n) < buffer.size()) return ClientTurn::open;
  }
  return ClientTurn::open;
}

using ReadingClients = std::unordered_map<ClientId, ReadingClient>;

// `operation` adds the client to the epoll set or changes what it is watched for there.
bool client_watch(int epoll, ClientId id, const ReadingClient& client, int operation = EPOLL_CTL_ADD) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = id;
  return ::epoll_ctl(epoll, operation, client.socket.get(), &watch) == 0;
}

// Ends the reading of a client; false when the loop has gone.
bool client_forget(HostSender& post, int epoll, ReadingClients& clients, ReadingClients::iterator client,
                   bool post_gone) {
  // The loop and the writer hold descriptors of the same socket, which would keep it in
  // the set after this one closes.
  (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, client->second.socket.get(), nullptr);
  const ClientId id = client->first;
  clients.erase(client);
  return !post_gone || post.send(ClientGone{id});
}

// Holds a client back: neither its requests nor the end of its stream wake the reader
// until it is asked back. Only the end of its sending is still watched for, once, and
// told to its writer: what waits in its socket is then all it sends.
void client_hold(int epoll, ClientId id, ReadingClient& client) {
  epoll_event watch{};
  watch.events = EPOLLRDHUP | EPOLLONESHOT;
  watch.data.u64 = id;
  (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, client.socket.get(), &watch);
  client.held = true;
}

// A held client that may have caught up: its unread bytes first, then its socket again.
// False when the loop has gone.
bool client_resume(HostSender& post, int epoll, ReadingClients& clients, ClientId id) {
  const auto found = clients.find(id);
  if (found == clients.end()) return true;
  // Looked at even when it is not held: an ask that came while the reader let go of a
  // hold it had just taken must still be marked as seen, or no later ask would come.
  if (!found->second.flow->resume_if_caught_up() || !found->second.held) return true;
  ReadingClient& client = found->second;
  client.held = false;
  const std::string unread = std::exchange(client.unread, {});
  switch (client_turn_after(post, id, client, client_take_bytes(post, id, client, unread))) {
    case ClientTurn::open: break;
    case ClientTurn::held: client.held = true; return true;
    case ClientTurn::ended: (void)client_forget(post, epoll, clients, found, /*post_gone=*/false); return true;
    case ClientTurn::loop_gone: return false;
  }
  if (client_watch(epoll, id, client, EPOLL_CTL_MOD)) return true;
  supervisor::log_limited("A client was turned away: its requests cannot be read ({}).",
                          supervisor::os_error_text(errno));
  client.held = true;
  return client_forget(post, epoll, clients, found, /*post_gone=*/true);
}

// Takes the clients handed over into the epoll set and looks again at those asked back.
// False once the link is let go.
bool client_reader_take_arrivals(HostSender& post, ClientReaderInbox& inbox, int epoll, ReadingClients& clients) {
  std::uint64_t count = 0;
  (void)::read(inbox.wake.get(), &count, sizeof count);
  std::vector<ClientReaderInbox::Arrival> arrivals;
  std::vector<ClientId> asked_back;
  {
    std::lock_guard guard(inbox.lock);
    if (inbox.closed) return false;
    arrivals.swap(inbox.arrivals);
    asked_back.swap(inbox.asked_back);
  }
  for (auto& arrival : arrivals) {
    ReadingClient client{std::move(arrival.socket), std::move(arrival.flow), {}, {}, false};
    if (!client_watch(epoll, arrival.id, client)) {
      // The client is gone for the loop as if its stream had ended.
      supervisor::log_limited("A client was turned away: its requests cannot be read ({}).",
                              supervisor::os_error_text(errno));
      if (!post.send(ClientGone{arrival.id})) return false;
      continue;
    }
    clients.emplace(arrival.id, std::move(client));
  }
  for (const ClientId id : asked_back) {
    if (!client_resume(post, epoll, clients, id)) return false;
  }
  return true;
}

// The reader thread: one epoll set over every client's descriptor and the inbox's
// wake-up, level-triggered, so that a client not read to its end this turn is ready
// again at the next wait, behind the others.
void client_reader(HostSender post, std::shared_ptr<ClientReaderInbox> inbox, supervisor::unique_fd epoll) {
  ReadingClients clients;
  std::array<epoll_event, kReadyAtOnce> ready{};
  std::array<char, kClientReadBuffer> buffer{};
  while (true) {
    const int count = ::epoll_wait(epoll.get(), ready.data(), static_cast<int>(ready.size()), -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0)
      supervisor::panic(fmt::format("the client reader cannot wait: {}", supervisor::os_error_text(errno)));
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = ready[static_cast<std::size_t>(i)].data.u64;
      if (key == kInboxKey) {
        if (!client_reader_take_arrivals(post, *inbox, epoll.get(), clients)) return;
        continue;
      }
      const auto found = clients.find(key);
      if (found == clients.end()) continue;
      // A held client is watched only for the end of its sending; it is not read.
      if (found->second.held) {
        if ((ready[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          found->second.flow->sending_ended();
        }
        continue;
      }
      switch (client_read_turn(post, key, found->second, buffer)) {
        case ClientTurn::open: break;
        case ClientTurn::held: client_hold(epoll.get(), key, found->second); break;
        case ClientTurn::ended: (void)client_forget(post, epoll.get(), clients, found, /*post_gone=*/false); break;
        case ClientTurn::loop_gone: return;
      }
    }
  }
}

}  // namespace

ClientReaderLink::ClientReaderLink(std::shared_ptr<ClientReaderInbox> inbox) : inbox_(std::move(inbox)) {}

ClientReaderLink& ClientReaderLink::operator=(ClientReaderLink&& other) noexcept {
  if (this != &other) {
    let_go();
    inbox_ = std::move(other.inbox_);
  }
  return *this;
}

ClientReaderLink::~ClientReaderLink() { let_go(); }

void ClientReaderLink::let_go() {
  if (!inbox_) return;
  {
    std::lock_guard guard(inbox_->lock);
    inbox_->closed = true;
  }
  (void)::eventfd_write(inbox_->wake.get(), 1);
  inbox_.reset();
}

std::function<void()> ClientReaderLink::asker(ClientId id) const {
  if (!inbox_) return {};
  // The reader's inbox may outlive the link; a reader that has gone needs no asking.
  return [inbox = std::weak_ptr<ClientReaderInbox>(inbox_), id] {
    const auto reader = inbox.lock();
    if (!reader) return;
    {
      std::lock_guard guard(reader->lock);
      if (reader->closed) return;
      reader->asked_back.push_back(id);
    }
    (void)::eventfd_write(reader->wake.get(), 1);
  };
}

void ClientReaderLink::hand_over(ClientId id, supervisor::unique_fd socket, std::shared_ptr<ClientFlow> flow) {
  if (!inbox_) return;
  {
    std::lock_guard guard(inbox_->lock);
    inbox_->arrivals.push_back(ClientReaderInbox::Arrival{id, std::move(socket), std::move(flow)});
  }
  (void)::eventfd_write(inbox_->wake.get(), 1);
}

std::expected<ClientReaderLink, std::string> start_client_reader(HostSender post) {
  supervisor::unique_fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  auto inbox = std::make_shared<ClientReaderInbox>();
  inbox->wake = supervisor::unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = kInboxKey;
  if (!epoll || !inbox->wake || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inbox->wake.get(), &watch) != 0) {
    return std::unexpected(
        fmt::format("The host cannot read its clients' requests: {}", supervisor::os_error_text(errno)));
  }
  // It ends when the link is let go or the loop has gone.
  const bool started = host_reports::start_job_thread(
      "the reader of its clients' requests", [post = std::move(post), inbox, epoll = std::move(epoll)]() mutable {
        client_reader(std::move(post), std::move(inbox), std::move(epoll));
      });
  if (!started) return std::unexpected(std::string("The host could not start reading its clients' requests."));
  return ClientReaderLink(std::move(inbox));
}

}  // namespace vantrel::game::host
