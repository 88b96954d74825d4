#include "game/host/client_connections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/host/host_state.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

constexpr std::size_t kClientReadBuffer = 8 * 1024;
// Lines a writer joins into one write when several wait.
constexpr std::size_t kClientWriteBatch = 256 * 1024;

supervisor::unique_fd client_duplicate(int fd) { return supervisor::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

bool client_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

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

  // A thread that cannot start turns this client away; what was made for it goes with it.
  const auto turned_away = [](const std::string& error) {
    supervisor::log("A client was turned away: no thread could be started for it ({}).", error);
  };
  auto channel = supervisor::make_unbounded_channel<OutgoingLine>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto writer = supervisor::spawn_thread(supervisor::ThreadOptions{}, [queue = std::move(channel.receiver), pending,
                                                                       fd = std::move(for_writer)]() mutable {
    client_writer(std::move(queue), std::move(pending), std::move(fd));
  });
  if (!writer) return turned_away(writer.error());
  auto reader = supervisor::spawn_thread(supervisor::ThreadOptions{},
                                         [post = state.sender, id, fd = std::move(for_reader)]() mutable {
                                           client_reader(std::move(post), id, std::move(fd));
                                         });
  if (!reader) {
    // With its queue closed and empty the writer ends at once; its handle joins it.
    channel.sender.reset();
    return turned_away(reader.error());
  }
  // The reader ends at the end of the client's stream, which the host's exit forces.
  reader->detach();

  ClientRecord record{std::move(channel.sender), std::move(pending), std::move(socket), false, std::move(*writer)};
  if (auto replaced = remove_client(state.clients, id)) drop_client(std::move(*replaced));
  state.clients.emplace(id, std::move(record));
}

void client_reader(HostSender post, ClientId id, supervisor::unique_fd socket) {
  std::string line;
  char buffer[kClientReadBuffer];
  bool open = true;
  while (open) {
    const ssize_t n = ::read(socket.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
      // A line longer than the limit is refused as soon as it is certain to be.
      const std::size_t limit = feed == std::string_view::npos ? kLongestRequestLine : kLongestRequestLine - 1;
      if (line.size() + (feed == std::string_view::npos ? take : feed) > limit) {
        supervisor::log("A client sent a command longer than one MiB; closing it.");
        open = false;
        line.clear();
        break;
      }
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (feed != std::string_view::npos) {
        if (!client_handle_line(post, id, line)) return;
        line.clear();
      }
    }
  }
  if (!line.empty() && !client_handle_line(post, id, line)) return;
  (void)post.send(ClientGone{id});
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
    if (!client_send_all(socket.get(), batch)) return;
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
