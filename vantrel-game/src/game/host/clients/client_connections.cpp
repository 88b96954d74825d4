#include "game/host/clients/client_connections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/write.hpp"
#include "game/host/freed_memory.hpp"
#include "game/host/host_state.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/protocol/request_line.hpp"
#include "supervisor/log/limited.hpp"
#include "supervisor/panic.hpp"
#include "supervisor/process/child_command.hpp"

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
// Bytes of lines a writer takes at once when several wait, written together.
constexpr std::size_t kClientWriteBatch = 256 * 1024;
// Lines one write hands the socket at most.
constexpr std::size_t kLinesPerWrite = 64;
// The longest a writer waits for a client that has stopped sending before it looks again
// at whether the loop has dropped it.
constexpr int kWriterLookMs = 1000;

supervisor::unique_fd client_duplicate(int fd) { return supervisor::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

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

std::string event_line_text(const core::json::Value& event) {
  std::string line = core::json::write_compact(event);
  line.push_back('\n');
  // A line may wait for a slow client a long time, counted by its length: it keeps no
  // room beyond it (the text grew by doubling, so up to as much again).
  line.shrink_to_fit();
  return line;
}

bool is_console_line_event(const core::json::Value& event) {
  if (!event.is_object()) return false;
  const auto kind = event.find("event");
  return kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == "server-log";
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

void turn_away_waiting_connection(int listening, supervisor::unique_fd& reserve) {
  pollfd waiting{listening, POLLIN, 0};
  if (!reserve || ::poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) return;
  reserve.reset();
  // Taken only to be closed.
  supervisor::unique_fd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  connection.reset();
  reserve = open_reserve_descriptor();
}

// The line is short enough for the empty buffer of a new socket, so sending it never
// makes the loop wait.
void turn_away_busy_client(const supervisor::unique_fd& socket) {
  const OutgoingLine line = event_line(core::json::Value{
      {"event", "error"}, {"code", "busy"}, {"message", "Too many clients are connected to the Vantrel host."}});
  (void)::send(socket.get(), line->data(), line->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

supervisor::unique_fd open_reserve_descriptor() {
  return supervisor::unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

OutgoingLine event_line(const core::json::Value& event) {
  return std::make_shared<const std::string>(event_line_text(event));
}

void host_accept_loop(supervisor::unique_fd listening, supervisor::unique_fd reserve, std::string endpoint,
                      HostSender post, std::shared_ptr<std::atomic<bool>> ending) {
  (void)endpoint;
  std::uint32_t failures = 0;
  const auto pace = std::make_shared<AcceptPace>();
  while (!ending->load()) {
    AcceptTicket accepted = pace->take(*ending);
    if (!accepted) return;
    const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      failures = 0;
      if (!post.send(NewClient{supervisor::unique_fd(fd), std::move(accepted)})) return;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (ending->load()) return;
    if (error == EMFILE || error == ENFILE) turn_away_waiting_connection(listening.get(), reserve);
    if (!reserve) reserve = open_reserve_descriptor();
    if (failures % 100 == 0)
      supervisor::log_limited("A connection failed on its way in: {}", supervisor::os_error_text(error));
    if (failures < UINT32_MAX) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1U << std::min<std::uint32_t>(failures, 4)));
  }
}

void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket) {
  forget_ended_writers(state);
  if (state.clients.size() + state.departing_clients.size() >= state.most_clients) {
    return turn_away_busy_client(socket);
  }
  state.idle_mark.reset();
  supervisor::unique_fd for_writer = client_duplicate(socket.get());
  supervisor::unique_fd for_reader = client_duplicate(socket.get());
  if (!for_writer || !for_reader) {
    supervisor::log_limited(
        "A client was turned away: its connection could not be shared with its reader and writer ({}).",
        supervisor::os_error_text(errno));
    return;
  }

  auto flow = std::make_shared<ClientFlow>(state.client_reader.asker(id));
  auto outbox = std::make_shared<ClientOutbox>(flow, state.console_backlog);
  auto writer = supervisor::spawn_thread(
      supervisor::ThreadOptions{}, [outbox, flow, fd = std::move(for_writer), memory = state.freed_memory]() mutable {
        client_writer(std::move(outbox), std::move(flow), std::move(fd), std::move(memory));
      });
  if (!writer) {
    // What was made for the client goes with it.
    supervisor::log_limited("A client was turned away: no thread could be started for it ({}).", writer.error());
    return;
  }
  // Posts from the reader come after this message, when the record below is in place.
  state.client_reader.hand_over(id, std::move(for_reader), std::move(flow));

  ClientRecord record{std::move(outbox), std::move(socket), false, std::move(*writer)};
  if (auto replaced = remove_client(state.clients, id)) drop_client(state, std::move(*replaced));
  state.clients.emplace(id, std::move(record));
}

namespace {

using WriterClock = std::chrono::steady_clock;

std::string read_too_little_text() {
  return fmt::format("A client read nothing for {} seconds while more than {} MiB waited for it; closing it.",
                     kClientReadPatience.count(), kClientSoftBound / (1024 * 1024));
}

// Why a writer gives up on a client that has read nothing for `stalled`; nothing while it
// waits on. A client that still sends may be slow for a while as long as what waits for
// it stays within the soft bound; one that has stopped sending is owed only what waits.
std::optional<std::string> client_reads_too_little(const ClientOutbox& outbox, const ClientFlow& flow,
                                                   WriterClock::duration stalled) {
  if (stalled < kClientReadPatience) return std::nullopt;
  if (flow.unsent_bytes() > kClientSoftBound) return read_too_little_text();
  if (outbox.closed() || flow.has_ended_sending()) {
    return fmt::format("A client that stopped sending read nothing of its answers for {} seconds; closing it.",
                       kClientReadPatience.count());
  }
  return std::nullopt;
}

// Waits until the client's socket takes more, the client stops sending, or (while the
// writer has waited less than `kClientReadPatience`) it has read nothing for that long.
// Nothing else needs a look: the client's end, and the host shutting it down, wake the
// wait through the socket, and a line that takes it past the soft bound after that long
// gives it up at the loop. Once the client has stopped sending its end is seen already,
// and a drop by the loop no longer wakes the wait: it then looks again every second.
void client_wait_to_write(int socket, ClientFlow& flow, WriterClock::duration stalled) {
  const bool sending = !flow.has_ended_sending();
  int wait_ms = -1;
  if (stalled < kClientReadPatience) {
    wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kClientReadPatience - stalled).count());
  }
  if (!sending && (wait_ms < 0 || wait_ms > kWriterLookMs)) wait_ms = kWriterLookMs;
  pollfd writable{socket, static_cast<short>(POLLOUT | (sending ? POLLRDHUP : 0)), 0};
  if (::poll(&writable, 1, wait_ms) > 0 && sending && (writable.revents & POLLRDHUP) != 0) flow.sending_ended();
}

// What a writer has taken and not yet written, oldest first: the first line `offset`
// bytes in. A line is let go as soon as it has been written whole.
struct Unwritten {
  std::vector<TakenLine> lines;
  std::size_t first = 0;
  std::size_t offset = 0;

  [[nodiscard]] bool empty() const { return first == lines.size(); }
  // Lets go of the lines from `from` on, counted as gone: the bytes.
  std::uint64_t drop(ClientFlow& flow, std::size_t from) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (!lines[i].line) continue;
      bytes += lines[i].line->size();
      flow.line_gone(lines[i].line->size(), lines[i].console);
    }
    lines.resize(std::min(from, lines.size()));
    if (first > lines.size()) first = lines.size();
    return bytes;
  }
  void clear() {
    lines.clear();
    first = 0;
    offset = 0;
  }
};

// The last line a client dropped for falling behind gets, after the end of the line it
// was in the middle of.
const OutgoingLine& farewell_line() {
  static const OutgoingLine line = event_line(core::json::Value{
      {"event", "error"},
      {"code", "too_far_behind"},
      {"message",
       "This client fell too far behind in reading what the Vantrel host sent it, so the host closed the "
       "connection; it may reconnect."}});
  return line;
}

enum class Sent { some, nothing, failed };

// One send of as much of `unwritten` as the socket takes now, never waiting, straight
// from the lines themselves: each line written whole is let go at once, and counts whole
// until then. `written` grows by the bytes sent.
Sent send_some(int socket, Unwritten& unwritten, ClientFlow& flow, std::uint64_t& written) {
  std::array<iovec, kLinesPerWrite> pieces{};
  std::size_t count = 0;
  for (std::size_t i = unwritten.first; i < unwritten.lines.size() && count < pieces.size(); ++i, ++count) {
    const std::string& line = *unwritten.lines[i].line;
    const std::size_t skip = i == unwritten.first ? unwritten.offset : 0;
    pieces[count] = iovec{const_cast<char*>(line.data() + skip), line.size() - skip};
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && errno == EINTR) return Sent::some;
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::nothing;
  if (sent <= 0) return Sent::failed;
  written += static_cast<std::uint64_t>(sent);
  auto left = static_cast<std::size_t>(sent);
  while (left > 0) {
    TakenLine& taken = unwritten.lines[unwritten.first];
    const std::size_t rest = taken.line->size() - unwritten.offset;
    if (left < rest) {
      unwritten.offset += left;
      break;
    }
    left -= rest;
    flow.line_gone(taken.line->size(), taken.console);
    taken.line.reset();
    ++unwritten.first;
    unwritten.offset = 0;
  }
  return Sent::some;
}

enum class Written { whole, failed, dropped };

// Writes what the writer has taken as the client takes it until it is all written, the
// client has read too little for too long (the writer then drops it), or it has been
// dropped by the loop. While the client reads nothing the writer sleeps until its socket
// or that moment wakes it.
Written write_taken(int socket, Unwritten& unwritten, ClientOutbox& outbox, ClientFlow& flow, std::uint64_t& written) {
  std::optional<WriterClock::time_point> stalled_since;
  while (!unwritten.empty()) {
    if (outbox.abandoned()) return Written::dropped;
    const Sent sent = send_some(socket, unwritten, flow, written);
    if (sent == Sent::failed) return Written::failed;
    if (sent == Sent::some) {
      if (stalled_since) flow.writer_moving();
      stalled_since.reset();
      continue;
    }
    const auto now = WriterClock::now();
    if (!stalled_since) {
      stalled_since = now;
      flow.writer_stalled(now);
    }
    if (auto why = client_reads_too_little(outbox, flow, now - *stalled_since)) {
      // The text is the same for every client given up on for the same reason.
      supervisor::log_limited_line(*why, *why);
      return Written::dropped;
    }
    client_wait_to_write(socket, flow, now - *stalled_since);
  }
  return Written::whole;
}

// A client dropped for falling behind: it is sent the end of the line it was in the
// middle of (none begun: nothing of what was taken), so that what it got ends with a
// whole line, then the farewell line, as far as its socket takes them within
// `kFarewellPatience`. The rest of what was taken goes first. False when a send failed.
bool say_farewell(int socket, Unwritten& unwritten, ClientFlow& flow, std::uint64_t& unsent, std::uint64_t& written) {
  unsent += unwritten.drop(flow, unwritten.offset > 0 ? unwritten.first + 1 : unwritten.first);
  flow.line_queued(farewell_line()->size(), true);
  unwritten.lines.push_back(TakenLine{farewell_line(), true});
  const auto give_up = WriterClock::now() + kFarewellPatience;
  while (!unwritten.empty()) {
    const Sent sent = send_some(socket, unwritten, flow, written);
    if (sent == Sent::failed) return false;
    if (sent == Sent::some) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - WriterClock::now()).count();
    if (left <= 0) break;
    pollfd writable{socket, POLLOUT, 0};
    (void)::poll(&writable, 1, static_cast<int>(left));
  }
  unsent += unwritten.drop(flow, unwritten.first);
  return true;
}

}  // namespace

void client_writer(std::shared_ptr<ClientOutbox> outbox, std::shared_ptr<ClientFlow> flow, supervisor::unique_fd socket,
                   std::shared_ptr<FreedMemory> memory) {
  Unwritten unwritten;
  std::uint64_t unsent = 0;
  // Written since the outbox was last found empty: a backlog that has drained.
  std::uint64_t drained = 0;
  Written last = Written::whole;
  // Lines that wait together go out in one write, a bounded batch at a time: what the
  // writer has taken no longer waits in the outbox, where the line count sees it, so it
  // must not take everything. The lines are written from where they are, shared with
  // other clients' outboxes and the console log, never copied.
  while (outbox->take(unwritten.lines, kClientWriteBatch)) {
    last = write_taken(socket.get(), unwritten, *outbox, *flow, drained);
    if (last != Written::whole) break;
    unwritten.clear();
    if (outbox->waiting() == 0) memory->freed(std::exchange(drained, 0));
  }
  if (last == Written::dropped || (last == Written::whole && outbox->abandoned())) {
    // What waited goes now, whoever dropped the client (a drop by the loop has emptied
    // the outbox already); the host reads no more of it.
    memory->freed(outbox->abandon());
    (void)::shutdown(socket.get(), SHUT_RD);
    if (!say_farewell(socket.get(), unwritten, *flow, unsent, drained)) last = Written::failed;
  }
  // A client written all it was owed, or dropped, is shut down both ways: it sees its end
  // even while the host's other descriptors of the socket stay open a moment longer.
  if (last != Written::failed) (void)::shutdown(socket.get(), SHUT_RDWR);
  unsent += unwritten.drop(*flow, unwritten.first);
  unsent += outbox->writer_ended();
  unwritten.lines = std::vector<TakenLine>();
  memory->freed(unsent + drained);
}

namespace {

// Drops the client at once because too much waits for it (`why` says which bound): what
// waits is let go now and the host reads no more of it. Its writer ends the line it is in
// the middle of, writes the farewell line and shuts the connection down, as far as the
// client takes them within `kFarewellPatience`.
void cut_client(HostState& state, ClientId id, ClientOutbox::Push why) {
  auto record = remove_client(state.clients, id);
  if (!record) return;
  if (why == ClientOutbox::Push::read_too_little) {
    const std::string text = read_too_little_text();
    // The writer writes the same line when it gives up for that reason.
    supervisor::log_limited_line(text, text);
  } else {
    supervisor::log_limited("A client has more than {} MiB waiting for it; closing it.",
                            kClientHardBound / (1024 * 1024));
  }
  const std::uint64_t dropped = record->outbox->abandon();
  // This wakes the writer too, however long it has been waiting for the client.
  (void)::shutdown(record->socket.get(), SHUT_RD);
  state.freed_memory->freed(dropped);
  drop_client(state, std::move(*record));
}

bool closes_client(ClientOutbox::Push queued) {
  return queued == ClientOutbox::Push::past_limit || queued == ClientOutbox::Push::read_too_little;
}

// The id of the server whose console line `event` is.
std::string console_line_server(const core::json::Value& event) {
  const auto server = event.find("serverId");
  return server != event.end() && server->is_string() ? server->get<std::string>() : std::string();
}

}  // namespace

void send_event_to_client(HostState& state, ClientId id, const core::json::Value& event) {
  if (state.clients.empty()) return;
  const auto client = state.clients.find(id);
  if (client == state.clients.end()) return;
  // A writer that has ended takes nothing more.
  const auto queued = client->second.outbox->push(event_line(event), state.console_backlog.next_serial());
  if (closes_client(queued)) cut_client(state, id, queued);
}

void broadcast_event(HostState& state, const core::json::Value& event) {
  if (state.clients.empty()) return;
  const std::uint64_t serial = state.console_backlog.next_serial();
  if (is_console_line_event(event)) {
    // Kept once for every client: however many follow the console, a line costs one entry.
    state.console_backlog.append(state.console_backlog.console_line(event_line_text(event)), serial,
                                 state.console_backlog.source(console_line_server(event)));
    return;
  }
  const OutgoingLine line = event_line(event);
  std::vector<std::pair<ClientId, ClientOutbox::Push>> closing;
  for (auto& [id, client] : state.clients) {
    const auto queued = client.outbox->push(line, serial);
    if (closes_client(queued)) closing.emplace_back(id, queued);
  }
  for (const auto& [id, why] : closing) cut_client(state, id, why);
}

std::optional<ClientRecord> remove_client(ClientTable& clients, ClientId id) {
  auto found = clients.find(id);
  if (found == clients.end()) return std::nullopt;
  ClientRecord record = std::move(found->second);
  clients.erase(found);
  return record;
}

void drop_client(HostState& state, ClientRecord record) {
  // The writer ends once it has written what was queued, at its first failed write, or
  // once the client has read nothing of it for too long; the socket is kept until then,
  // so that the host's exit can still shut it down.
  record.outbox->close();
  state.departing_clients.push_back(std::move(record));
}

void forget_ended_writers(HostState& state) {
  std::erase_if(state.departing_clients, [](const ClientRecord& record) { return record.writer.is_finished(); });
}

}  // namespace vantrel::game::host
