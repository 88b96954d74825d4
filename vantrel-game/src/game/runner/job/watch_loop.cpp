#include "game/runner/job/watch_loop.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/json/parse.hpp"
#include "game/extensions/run_threads.hpp"
#include "supervisor/log.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {
namespace {

using Clock = std::chrono::steady_clock;
using core::descriptor::PlayerCount;

// The loop's own marks, beside the state it was given.
struct LoopMarks {
  Clock::time_point last_check = Clock::now();
  bool stop_notified = false;
  bool players_disabled = false;
};

// Gives the extension's watcher one phase call unless its checks are off or it is busy; a
// failure inside it switches its checks off for the rest of the run.
void give_phase(ExtensionLoopWatch& extension, bool stopping) {
  if (extension.watcher_disabled->load() || !extension.on_phase) return;
  try {
    (void)extension.on_phase(stopping);
  } catch (...) {
    switch_off_failed_watcher(extension.watcher_disabled, extension.name);
  }
}

bool listening(Listeners& listeners, const DeclaredPort& declared) {
  std::lock_guard lock(listeners.lock);
  return std::any_of(listeners.endpoints.begin(), listeners.endpoints.end(), [&](const ListenerEndpoint& endpoint) {
    return endpoint.port == declared.port && endpoint.protocol == declared.protocol;
  });
}

void mark_started_when_ready(WatchLoopState& state) {
  if (!state.flags.ready_signal->load() || state.flags.started->load()) return;
  for (const auto& declared : state.declared_ports) {
    if (!listening(*state.flags.listeners, declared)) return;
  }
  std::lock_guard lock(state.status->lock);
  if (state.stop->load() || state.flags.run_over->load() || state.flags.network_failed->load()) return;
  state.sink(protocol::event::ServerPorts{state.server_id, state.ports_map});
  state.status->state = run_state::running;
  state.flags.started->exchange(true);
  state.sink(protocol::event::ServerStarted{state.server_id});
  if (state.extension_watch) give_phase(*state.extension_watch, false);
}

void send_players(const WatchLoopState& state, std::vector<protocol::PlayerEntry> players,
                  std::optional<std::uint32_t> max) {
  const auto count = static_cast<std::uint32_t>(players.size());
  state.sink(protocol::event::Players{state.server_id, count, max, std::move(players)});
}

// True when the extension answered who is playing.
bool players_from_extension(const WatchLoopState& state, LoopMarks& marks) {
  ExtensionLoopWatch* extension = state.extension_watch.get();
  if (extension == nullptr || !extension->players || marks.players_disabled) return false;
  try {
    const supervisor::SharedFlag stop = state.stop;
    auto players = extension->players(Clock::now() + watch_loop_check_interval, [stop] { return stop->load(); });
    if (!players) return false;
    send_players(state, std::move(*players), std::nullopt);
    return true;
  } catch (...) {
    marks.players_disabled = true;
    supervisor::log(
        "The \"{}\" extension panicked saying who was playing; the log's count stands in for the rest of this run.",
        extension->name);
    return false;
  }
}

void report_players(const WatchLoopState& state, LoopMarks& marks) {
  if (players_from_extension(state, marks)) return;
  switch (state.player_count) {
    case PlayerCount::rcon: {
      if (!state.rcon || !state.players_command) return;
      auto reply = supervisor::send_rcon_command(*state.rcon, *state.players_command, watch_loop_check_interval);
      if (!reply) return;
      if (auto players = read_players_reply(*reply)) send_players(state, std::move(*players), std::nullopt);
      return;
    }
    case PlayerCount::log_regex: {
      if (!state.server) return;
      if (auto snapshot = supervisor::player_snapshot(*state.server)) {
        const auto count = static_cast<std::uint32_t>(snapshot->names.size());
        state.sink(protocol::event::Players{state.server_id, count, snapshot->max_players, {}});
      }
      return;
    }
    case PlayerCount::a2s:
    case PlayerCount::none: return;
  }
}

void periodic_checks(const WatchLoopState& state, LoopMarks& marks) {
  if (!state.flags.started->load() || state.stop->load()) return;
  if (Clock::now() - marks.last_check < watch_loop_check_interval) return;
  if (state.server) {
    if (auto stats = supervisor::process_stats(*state.server)) {
      state.sink(protocol::event::Stats{state.server_id, stats->resident_kb, stats->cpu_seconds});
    }
  }
  report_players(state, marks);
  marks.last_check = Clock::now();
}

}  // namespace

void switch_off_failed_watcher(const supervisor::SharedFlag& disabled, std::string_view name) {
  if (disabled) disabled->store(true);
  supervisor::log("The \"{}\" extension panicked watching a server; its checks are off for the rest of this run.",
                  name);
}

void extension_watch_loop(WatchLoopState state) {
  LoopMarks marks;
  while (!state.flags.run_over->load()) {
    if (state.stop->load() && state.extension_watch && !std::exchange(marks.stop_notified, true)) {
      give_phase(*state.extension_watch, true);
    }
    const bool was_ready = state.flags.ready_signal->load();
    const std::uint64_t listener_updates = state.flags.listeners->updates.load();
    mark_started_when_ready(state);
    periodic_checks(state, marks);
    // Readiness, new listeners, a stop and the end of the run all ring, so none of them
    // waits for the turn to pass. Once the server has started, only the periodic checks
    // come round on their own: the loop sleeps until the next one is due.
    const bool waiting_for_start = !state.flags.started->load();
    Clock::time_point until = Clock::now() + watch_loop_turn;
    if (!waiting_for_start && !state.stop->load()) {
      until = std::max(until, marks.last_check + watch_loop_check_interval);
    }
    (void)supervisor::wait_for_wakeup(until, [&] {
      return state.flags.run_over->load() ||
             (waiting_for_start && (state.flags.ready_signal->load() != was_ready ||
                                    state.flags.listeners->updates.load() != listener_updates)) ||
             (state.stop->load() && state.extension_watch && !marks.stop_notified);
    });
  }
}

std::optional<std::vector<protocol::PlayerEntry>> read_players_reply(std::string_view reply) {
  auto value = core::json::parse_value(reply);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<protocol::PlayerEntry> players;
  players.reserve(value->size());
  bool unreadable = false;
  auto next = std::as_const(*value).begin();
  while (auto player = extensions::parse_player_entry(next, std::as_const(*value).end(), unreadable)) {
    players.push_back(std::move(*player));
  }
  if (unreadable) return std::nullopt;
  return players;
}

}  // namespace vantrel::game::runner
