#include "game/host/clients/connections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game/host/clients/writer.hpp"
#include "game/host/state.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::game::host {
namespace {

supervisor::unique_fd client_duplicate(int fd) { return supervisor::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

bool is_console_line_event(const core::json::Value& event) {
  if (!event.is_object()) return false;
  const auto kind = event.find("event");
  return kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == "server-log";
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
