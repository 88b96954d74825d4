#include "game/host/client_connections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/host/host_state.hpp"
#include "game/host/reports/job_thread.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/log.hpp"
#include "supervisor/panic.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::game::host {

struct ClientReaderInbox {
  std::mutex lock;  // guards `arrivals` and `closed`
  // Clients handed over and not yet taken into the reader's epoll set.
  std::vector<std::pair<ClientId, supervisor::unique_fd>> arrivals;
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
// Lines a writer joins into one write when several wait.
constexpr std::size_t kClientWriteBatch = 256 * 1024;

supervisor::unique_fd client_duplicate(int fd) { return supervisor::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// Posts one line: a JSON object as a request; anything else is skipped. False when the
// loop has gone.
bool client_handle_line(HostSender& post, ClientId id, std::string_view line) {
  auto value = core::json::parse_value(line);
  if (!value || !value->is_object()) {
    supervisor::log("Ignoring invalid JSON from a client.");
    return true;
  }
  return post.send(ClientRequest{std::move(*value), id});
}

bool is_console_line_event(const core::json::Value& event) {
  if (!event.is_object()) return false;
  const auto kind = event.find("event");
  return kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == "server-log";
}

enum class ClientBytes { taken, too_long, loop_gone };

// Adds `chunk` to the client's unfinished `line`, posting each line it completes.
ClientBytes client_take_bytes(HostSender& post, ClientId id, std::string& line, std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t feed = chunk.find('\n');
    const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
    // A line longer than the limit is refused as soon as it is certain to be.
    const std::size_t limit = feed == std::string_view::npos ? kLongestRequestLine : kLongestRequestLine - 1;
    if (line.size() + (feed == std::string_view::npos ? take : feed) > limit) {
      supervisor::log("A client sent a command longer than one MiB; closing it.");
      return ClientBytes::too_long;
    }
    line.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (feed != std::string_view::npos) {
      if (!client_handle_line(post, id, line)) return ClientBytes::loop_gone;
      line.clear();
      // Ten thousand idle clients must not each keep the room of their longest line.
      if (line.capacity() > kClientReadBuffer) line.shrink_to_fit();
    }
  }
  return ClientBytes::taken;
}

// One client as the reader holds it: its own descriptor and the line it has begun.
struct ReadingClient {
  supervisor::unique_fd socket;
  std::string line;
};

enum class ClientTurn { open, ended, loop_gone };

// Reads what the client has sent, a bounded amount at a time; at the end of its stream a
// last unfinished line counts too. Reads never wait: the socket's other descriptors (the
// writer's) keep waiting sends, so it is the read that asks not to wait, not the socket.
ClientTurn client_read_turn(HostSender& post, ClientId id, ReadingClient& client, std::span<char> buffer) {
  for (int reads = 0; reads < kClientReadsPerTurn; ++reads) {
    const ssize_t n = ::recv(client.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ClientTurn::open;
    if (n <= 0) {
      if (!client.line.empty() && !client_handle_line(post, id, client.line)) return ClientTurn::loop_gone;
      return post.send(ClientGone{id}) ? ClientTurn::ended : ClientTurn::loop_gone;
    }
    switch (client_take_bytes(post, id, client.line, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      case ClientBytes::taken: break;
      case ClientBytes::too_long: return post.send(ClientGone{id}) ? ClientTurn::ended : ClientTurn::loop_gone;
      case ClientBytes::loop_gone: return ClientTurn::loop_gone;
    }
    // A short read has emptied the socket.
    if (static_cast<std::size_t>(n) < buffer.size()) return ClientTurn::open;
  }
  return ClientTurn::open;
}

// Takes the clients handed over into the epoll set. False once the link is let go.
bool client_reader_take_arrivals(HostSender& post, ClientReaderInbox& inbox, int epoll,
                                 std::unordered_map<ClientId, ReadingClient>& clients) {
  std::uint64_t count = 0;
  (void)::read(inbox.wake.get(), &count, sizeof count);
  std::vector<std::pair<ClientId, supervisor::unique_fd>> arrivals;
  {
    std::lock_guard guard(inbox.lock);
    if (inbox.closed) return false;
    arrivals.swap(inbox.arrivals);
  }
  for (auto& [id, socket] : arrivals) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket.get(), &watch) != 0) {
      // The client is gone for the loop as if its stream had ended.
      supervisor::log("A client was turned away: its requests cannot be read ({}).", supervisor::os_error_text(errno));
      if (!post.send(ClientGone{id})) return false;
      continue;
    }
    clients.emplace(id, ReadingClient{std::move(socket), {}});
  }
  return true;
}

// The reader thread: one epoll set over every client's descriptor and the inbox's
// wake-up, level-triggered, so that a client not read to its end this turn is ready
// again at the next wait, behind the others.
void client_reader(HostSender post, std::shared_ptr<ClientReaderInbox> inbox, supervisor::unique_fd epoll) {
  std::unordered_map<ClientId, ReadingClient> clients;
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
      switch (client_read_turn(post, key, found->second, buffer)) {
        case ClientTurn::open: break;
        case ClientTurn::ended:
          // The loop and the writer hold descriptors of the same socket, which would keep
          // it in the set after this one closes.
          (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, found->second.socket.get(), nullptr);
          clients.erase(found);
          break;
        case ClientTurn::loop_gone: return;
      }
    }
  }
}

void client_queue_line(ClientRecord& client, const OutgoingLine& line) {
  client.pending->fetch_add(1, std::memory_order_relaxed);
  // A writer that has ended takes nothing more.
  if (!client.queue.send(line)) client.pending->fetch_sub(1, std::memory_order_relaxed);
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

void ClientReaderLink::hand_over(ClientId id, supervisor::unique_fd socket) {
  if (!inbox_) return;
  {
    std::lock_guard guard(inbox_->lock);
    inbox_->arrivals.emplace_back(id, std::move(socket));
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
  auto line = std::make_shared<std::string>(core::json::write_compact(event));
  line->push_back('\n');
  return line;
}

void host_accept_loop(supervisor::unique_fd listening, supervisor::unique_fd reserve, std::string endpoint,
                      HostSender post, std::shared_ptr<std::atomic<bool>> ending) {
  (void)endpoint;
  std::uint32_t failures = 0;
  while (!ending->load()) {
    const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      failures = 0;
      if (!post.send(NewClient{supervisor::unique_fd(fd)})) return;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (ending->load()) return;
    if (error == EMFILE || error == ENFILE) turn_away_waiting_connection(listening.get(), reserve);
    if (!reserve) reserve = open_reserve_descriptor();
    if (failures % 100 == 0) supervisor::log("A connection failed on its way in: {}", supervisor::os_error_text(error));
    if (failures < UINT32_MAX) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1U << std::min<std::uint32_t>(failures, 4)));
  }
}

void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket) {
  if (state.clients.size() >= kMostClients) return turn_away_busy_client(socket);
  state.idle_mark.reset();
  supervisor::unique_fd for_writer = client_duplicate(socket.get());
  supervisor::unique_fd for_reader = client_duplicate(socket.get());
  if (!for_writer || !for_reader) return;

  auto channel = supervisor::make_unbounded_channel<OutgoingLine>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto writer = supervisor::spawn_thread(supervisor::ThreadOptions{}, [queue = std::move(channel.receiver), pending,
                                                                       fd = std::move(for_writer)]() mutable {
    client_writer(std::move(queue), std::move(pending), std::move(fd));
  });
  if (!writer) {
    // What was made for the client goes with it.
    supervisor::log("A client was turned away: no thread could be started for it ({}).", writer.error());
    return;
  }
  // Posts from the reader come after this message, when the record below is in place.
  state.client_reader.hand_over(id, std::move(for_reader));

  ClientRecord record{std::move(channel.sender), std::move(pending), std::move(socket), false, std::move(*writer)};
  if (auto replaced = remove_client(state.clients, id)) drop_client(std::move(*replaced));
  state.clients.emplace(id, std::move(record));
}

void client_writer(supervisor::Receiver<OutgoingLine> queue, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                   supervisor::unique_fd socket) {
  std::string batch;
  while (true) {
    auto next = queue.receive();
    if (next.status != supervisor::ReceiveStatus::item) return;
    // Lines that wait together go out in one write, a bounded batch at a time: what the
    // writer has taken no longer counts as pending, so it must not take everything.
    batch.assign(**next.item);
    std::uint64_t taken = 1;
    while (batch.size() < kClientWriteBatch) {
      auto more = queue.try_receive();
      if (more.status != supervisor::ReceiveStatus::item) break;
      batch.append(**more.item);
      ++taken;
    }
    pending->fetch_sub(taken, std::memory_order_relaxed);
    if (!supervisor::socket_write_all(socket.get(), batch)) return;
  }
}

void send_event_to_client(HostState& state, ClientId id, const core::json::Value& event) {
  if (state.clients.empty()) return;
  const auto client = state.clients.find(id);
  if (client == state.clients.end()) return;
  client_queue_line(client->second, event_line(event));
}

void broadcast_event(HostState& state, const core::json::Value& event) {
  if (state.clients.empty()) return;
  const OutgoingLine line = event_line(event);
  const bool console_line = is_console_line_event(event);
  for (auto& [id, client] : state.clients) {
    if (console_line && client.pending->load(std::memory_order_relaxed) >= kConsoleLineBacklog) continue;
    client_queue_line(client, line);
  }
}

std::optional<ClientRecord> remove_client(ClientTable& clients, ClientId id) {
  auto found = clients.find(id);
  if (found == clients.end()) return std::nullopt;
  ClientRecord record = std::move(found->second);
  clients.erase(found);
  return record;
}

void drop_client(ClientRecord record) {
  record.queue.reset();
  record.socket.reset();
  // The writer ends once it has written what was queued, or at its first failed write.
  record.writer.detach();
}

}  // namespace vantrel::game::host
