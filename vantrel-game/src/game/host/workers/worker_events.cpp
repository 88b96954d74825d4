#include "game/host/workers/worker_events.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/minecraft/minigame_stats.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/event_sink.hpp"
#include "game/host/backup/requests.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/device_link/device_console_commands.hpp"
#include "game/host/device_link/hosting_check_timing.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_exit.hpp"
#include "game/host/workers/worker_output_flow.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr std::array<std::chrono::seconds, 4> kTunnelRestartDelays = {
    std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30)};
constexpr auto kTunnelRanLongEnough = std::chrono::seconds(300);
// The room the reader keeps for the line it collects; a longer line's goes once it is posted.
constexpr std::size_t kKeptLineRoom = 64 * 1024;

std::string event_text(const Value& event, const char* key) {
  const auto member = event.find(key);
  return member != event.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// What one worker's output reader keeps between lines.
struct WorkerOutput {
  std::string server_id;
  std::uint64_t token = 0;
  std::shared_ptr<WorkerOutputFlow> flow;
  // The first time the host falls behind this worker is logged: it explains a game that
  // slows down while it prints.
  bool told_behind = false;
};

// False when the loop has gone. Waits first while the loop is too far behind.
bool post_worker_line(HostSender& post, WorkerOutput& output, std::string_view line) {
  // The line as the worker wrote it, its newline included.
  const std::size_t bytes = line.size() + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!core::unicode::is_valid_utf8(line)) {
    supervisor::log("A worker wrote a line that is not an event.");
    return true;
  }
  auto value = core::json::parse_value(line);
  if (!value || !value->is_object()) {
    supervisor::log("A worker wrote a line that is not an event.");
    return true;
  }
  if (output.flow->full() && !std::exchange(output.told_behind, true)) {
    supervisor::log(
        "{} prints to its console faster than the host can pass it on; its output waits until the host "
        "has caught up.",
        output.server_id);
  }
  output.flow->wait_for_room();
  return post.send(WorkerLine{output.server_id, std::move(*value), output.token, WorkerLineTicket(output.flow, bytes)});
}

void handle_tunnel_failed(ServerRecord& record, const std::string& server_id, ServerClock::time_point now) {
  const bool was_up = std::exchange(record.tunnel_up, false);
  if (!was_up || !record.tunnel_request) return;
  const auto delay = next_tunnel_restart_delay(record, now);
  record.tunnel_restart_at = now + delay;
  supervisor::log("{}'s tunnel exited; starting it again in {} s.", server_id, delay.count());
}

std::vector<std::string> crash_tail_of(const Value& event) {
  std::vector<std::string> lines;
  const auto tail = event.find("tail");
  if (tail == event.end() || !tail->is_array()) return lines;
  for (const auto& line : *tail) {
    if (!line.is_string()) return {};
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

std::optional<std::int64_t> exit_code_of(const Value& event) {
  const auto code = event.find("code");
  if (code == event.end()) return std::nullopt;
  if (code->is_number_integer() && !code->is_number_unsigned()) return code->get<std::int64_t>();
  if (code->is_number_unsigned() && code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(code->get<std::uint64_t>());
  }
  return std::nullopt;
}

// The client's console command that a `console-response` answers: the oldest owed one
// with the same `reqId` (or, for a response without one, the oldest without one).
void settle_owed_console_answer(ServerRecord& record, const Value& event) {
  const auto req_id = event.find("reqId");
  const auto answered = std::ranges::find_if(record.consoles_owed, [&](const OwedConsoleAnswer& owed) {
    return req_id == event.end() ? !owed.req_id.has_value() : owed.req_id && *owed.req_id == *req_id;
  });
  if (answered == record.consoles_owed.end()) return;
  record.consoles_owed_id_bytes -= answered->id_bytes;
  record.consoles_owed.erase(answered);
}

void handle_server_end(HostState& state, const std::string& server_id, ServerRecord& record, const Value& event,
                       bool crashed) {
  host_consoles::console_registry_remove(*state.consoles, server_id);
  record.run_state = crashed ? "crashed" : "stopped";
  record.tunnel_up = false;
  record.lan_announcer.reset();
  if (!host_makes_stop_reports(state, server_id, record)) return;

  record.remove_ephemeral_dir = record.ephemeral_dir.has_value();
  const bool clean = record.started || !crashed;
  const bool backup_follows = record.backup && clean && host_reports::backup_world_allowed(*record.backup) &&
                              host_reports::current_device_id(state.reports).has_value();
  host_reports::start_state_report_job(state.reports, server_id, host_reports::ServerStatus::stopped, backup_follows);
  if (backup_follows)
    host_reports::start_backup_on_stop(state.reports, server_id, *record.backup, backup_event_sink(state));
  if (!crashed) return;
  std::vector<std::string> lines = host_consoles::console_registry_lines(*state.consoles, server_id);
  if (lines.empty()) lines = crash_tail_of(event);
  const auto code = exit_code_of(event);
  if (auto sentence = explain_exit_code(code.has_value(), code.value_or(0), lines.empty())) {
    lines.push_back("[Vantrel] The server " + *sentence);
  }
  host_reports::start_crash_report_job(state.reports, server_id, std::move(lines));
}

// Samples whose memory is not a whole number of KiB, or whose processor time is no
// number, are left out.
void record_stats_event(ServerStats& stats, const Value& event) {
  const auto rss = event.find("rssKb");
  const auto cpu = event.find("cpuSeconds");
  if (rss == event.end() || cpu == event.end() || !cpu->is_number()) return;
  std::uint64_t rss_kb = 0;
  if (rss->is_number_unsigned()) {
    rss_kb = rss->get<std::uint64_t>();
  } else if (rss->is_number_integer() && rss->get<std::int64_t>() >= 0) {
    rss_kb = static_cast<std::uint64_t>(rss->get<std::int64_t>());
  } else {
    return;
  }
  record_process_sample(stats, rss_kb, cpu->get<double>());
}

}  // namespace

bool application_connected(const HostState& state) {
  return std::any_of(state.clients.begin(), state.clients.end(),
                     [](const auto& entry) { return !entry.second.observer; });
}

bool host_makes_stop_reports(const HostState& state, const std::string& server_id, const ServerRecord& record) {
  if (record.stand_down) return false;
  if (!application_connected(state)) return true;
  return state.hand_off && (record.minecraft || state.hand_off_servers.contains(server_id));
}

std::chrono::seconds next_tunnel_restart_delay(ServerRecord& record, ServerClock::time_point now) {
  if (record.tunnel_started_at && now - *record.tunnel_started_at >= kTunnelRanLongEnough) record.tunnel_failures = 0;
  const auto delay = kTunnelRestartDelays[std::min<std::uint32_t>(record.tunnel_failures, 3)];
  if (record.tunnel_failures < UINT32_MAX) ++record.tunnel_failures;
  return delay;
}

void worker_stdout_reader(HostSender post, std::string server_id, std::uint64_t worker_token,
                          supervisor::unique_fd output, supervisor::unique_fd ended,
                          std::shared_ptr<FreedMemory> freed) {
  WorkerOutput reading{std::move(server_id), worker_token, std::make_shared<WorkerOutputFlow>(std::move(freed))};
  std::string line;
  char buffer[8 * 1024];
  // Once the worker has ended, what its output holds at that moment is the last it wrote.
  std::optional<std::size_t> last_bytes;
  bool end_told = false;
  const auto tell_end = [&] {
    end_told = true;
    return post.send(WorkerExit{reading.server_id, worker_token});
  };
  while (true) {
    if (last_bytes && *last_bytes == 0 && !end_told) {
      if (!line.empty() && !post_worker_line(post, reading, line)) return;
      line.clear();
      if (!tell_end()) return;
    }
    if (ended && !last_bytes) {
      pollfd ready[2] = {{output.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) ended.reset();
      if (ended && (ready[1].revents & POLLIN) != 0) {
        int held = 0;
        last_bytes = ::ioctl(output.get(), FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
        ended.reset();
        continue;
      }
      if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    const std::size_t most = last_bytes && *last_bytes > 0 ? std::min(sizeof buffer, *last_bytes) : sizeof buffer;
    const ssize_t n = ::read(output.get(), buffer, most);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (last_bytes && *last_bytes > 0) *last_bytes -= static_cast<std::size_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed));
      chunk.remove_prefix(feed + 1);
      if (!post_worker_line(post, reading, line)) return;
      line.clear();
      // A worker that once wrote a long line (a large console reply) must not keep its room.
      if (line.capacity() > kKeptLineRoom) line.shrink_to_fit();
    }
  }
  if (end_told) return;
  if (!line.empty() && !post_worker_line(post, reading, line)) return;
  output.reset();
  (void)tell_end();
}

void handle_worker_event(HostState& state, const std::string& server_id, std::uint64_t worker_token, Value event,
                         ServerClock::time_point now) {
  const bool application = application_connected(state);
  const auto found = state.servers.find(server_id);
  if (found == state.servers.end() || found->second.worker_token != worker_token) return;
  ServerRecord& record = found->second;
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) {
    broadcast_event(state, event);
    return;
  }
  std::string kind = event["event"].get<std::string>();
  if ((kind == "server-stopped" || kind == "server-crashed") &&
      (record.run_state == "stopped" || record.run_state == "crashed")) {
    // A worker's run ends once, and its followers heard of that end. A second end is the
    // worker's answer to a stop that reached it after its server had ended: owed to the
    // stop's senders, unless the first end was a stop that answered them already.
    if (kind == "server-stopped" && !record.stop_senders.empty()) {
      supervisor::log("{}: its worker answered a stop that came after its server had ended", server_id);
      answer_stop_senders(state, record, event);
    } else {
      supervisor::log("{}: its worker reported the end of its server again: {}", server_id, kind);
    }
    return;
  }
  if (kind == "server-stopped" && record.input.failure) {
    // The worker stopped because the host closed its input after a write failed: that
    // is no stop anybody asked for.
    event = Value{{"event", "server-crashed"},
                  {"serverId", server_id},
                  {"code", event.contains("code") ? event["code"] : Value(nullptr)},
                  {"tail", input_failure_tail(*record.input.failure)},
                  {"tailNotShown", true}};
    kind = "server-crashed";
  }
  if (kind == "server-started" || kind == "server-stopped" || kind == "server-crashed" || kind == "tunnel-started" ||
      kind == "tunnel-failed" || kind == "tunnel-handshake-failed") {
    supervisor::log("{}: {}", server_id, kind);
  }

  if (kind == "ready" || kind == "shutdown-complete") return;
  if (kind == "server-log") {
    const std::string line = event_text(event, "line");
    host_consoles::console_registry_insert(*state.consoles, server_id, line);
    if (record.stats) track_online_players(*record.stats, line, now);
    if (!application) {
      if (auto request = core::minecraft::minigame_stats_request(server_id, line)) {
        host_reports::start_generic_report_job(state.reports, std::move(*request), server_id + "'s match result");
      }
    }
  } else if (kind == "server-ports") {
    record.last_ports_event = event;
  } else if (kind == "players") {
    if (record.stats) record_reported_players(*record.stats, event, now);
  } else if (kind == "stats") {
    if (record.stats) record_stats_event(*record.stats, event);
  } else if (kind == "server-started") {
    record.run_state = "running";
    if (record.stats) record.stats->started_at = std::chrono::system_clock::now();
    record.started = true;
    if (record.lan_announce) {
      // The announcement it replaces stops as it is let go.
      record.lan_announcer =
          lan_announce::start_lan_announce(server_id, record.lan_announce->first, record.lan_announce->second);
    }
    if (!application) {
      host_reports::start_state_report_job(state.reports, server_id, host_reports::ServerStatus::running, false);
    }
  } else if (kind == "tunnel-started") {
    record.tunnel_up = true;
    record.tunnel_started_at = now;
  } else if (kind == "tunnel-failed") {
    handle_tunnel_failed(record, server_id, now);
  } else if (kind == "tunnel-handshake-failed") {
    record.tunnel_up = false;
    record.tunnel_check_at = now + hosting_check_timing().after_handshake_failure;
    supervisor::log("{}'s tunnel keeps failing its handshake; asking the API about it shortly.", server_id);
  } else if (kind == "server-stopped" || kind == "server-crashed") {
    record.stop_owed = false;
    // Everyone hears of a stop, its senders too; a crash does not answer a stop.
    if (kind == "server-stopped") record.stop_senders.clear();
    handle_server_end(state, server_id, record, event, kind == "server-crashed");
    broadcast_event(state, event);
    close_worker_input(state, server_id);
    return;
  } else if (kind == "fetch-complete") {
    const bool fetch_only = record.fetch_only;
    broadcast_event(state, event);
    if (fetch_only) close_worker_input(state, server_id);
    return;
  } else if (kind == "status") {
    const auto servers = event.find("servers");
    std::string first_state;
    if (servers != event.end() && servers->is_array() && !servers->empty() && (*servers)[0].is_object()) {
      first_state = event_text((*servers)[0], "state");
    }
    if (first_state.empty() || first_state == "stopped" || first_state == "crashed")
      close_worker_input(state, server_id);
    return;
  } else if (kind == "console-response") {
    const std::string req_id = event_text(event, "reqId");
    if (deliver_device_console_answer(state, req_id, event_text(event, "response"))) return;
    if (record.stats && answer_host_stats_query(*record.stats, req_id, event_text(event, "response"))) return;
    settle_owed_console_answer(record, event);
    if (req_id.empty()) supervisor::errors::publish_console_line(server_id, event_text(event, "response"));
  }
  broadcast_event(state, event);
}

}  // namespace vantrel::game::host
