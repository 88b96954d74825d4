#include "supervisor/process_engine/monitor.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/minecraft/console.hpp"
#include "supervisor/channel.hpp"
#include "supervisor/process_engine/console_delivery.hpp"
#include "supervisor/process_engine/output_pump.hpp"
#include "supervisor/process_engine/stdin_line.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::supervisor {
namespace {

namespace minecraft = core::minecraft;

// The monitor looks at the child at least this often while it is silent.
constexpr std::chrono::milliseconds silent_child_check{250};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// True when the line holds nothing that the Minecraft parser strips first (an escape
// byte, a section sign, or a '[' that begins a colour code), so that a fact read from
// the stripped line can be ruled out by looking at the line itself. Conservative: a
// false answer only means the full parse runs.
bool free_of_colour_codes(std::string_view line) {
  if (line.find('\x1b') != std::string_view::npos || line.find('\xa7') != std::string_view::npos) return false;
  for (std::size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    std::size_t end = at + 1;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';')) ++end;
    if (end < line.size() && line[end] == 'm') return false;
  }
  return true;
}

// Whether "max-players" or "maxplayers" occurs in the line, ignoring ASCII case.
bool names_a_player_limit(std::string_view line) {
  auto matches_at = [&](std::size_t at, std::string_view lower_word) {
    if (line.size() - at < lower_word.size()) return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
      char c = line[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_word[i]) return false;
    }
    return true;
  };
  for (const char first : {'m', 'M'}) {
    for (std::size_t at = line.find(first); at != std::string_view::npos; at = line.find(first, at + 1)) {
      if (matches_at(at, "max-players") || matches_at(at, "maxplayers")) return true;
    }
  }
  return false;
}

// Most console lines announce no player limit; those are told apart without the parse.
std::optional<std::uint32_t> announced_player_limit(std::string_view line, bool plain) {
  if (plain && !names_a_player_limit(line)) return std::nullopt;
  return minecraft::max_players_from_line(line);
}

// `plain`: free_of_colour_codes(line).
void follow_players(const PresenceRule& rule, PlayerList& list, std::string_view line, bool plain) {
  std::visit(Overloaded{
                 [&](const MinecraftPresence&) {
                   auto joined = minecraft::player_from_console_line(line, " joined the game");
                   if (!joined) joined = minecraft::player_from_login_line(line, "logged in with entity id");
                   if (joined && std::find(list.names.begin(), list.names.end(), *joined) == list.names.end()) {
                     list.names.emplace_back(*joined);
                   }
                   auto left = minecraft::player_from_console_line(line, " left the game");
                   if (!left) left = minecraft::player_from_login_line(line, "logged out due to");
                   if (left) std::erase(list.names, *left);
                   if (auto limit = announced_player_limit(line, plain)) list.max_players = *limit;
                 },
                 [&](const PresenceMarkers& markers) {
                   if (!markers.join.empty() && match_console_pattern(markers.join, line)) list.names.emplace_back();
                   if (!markers.leave.empty() && match_console_pattern(markers.leave, line) && !list.names.empty()) {
                     list.names.pop_back();
                   }
                 },
                 [](const NoPresence&) {},
             },
             rule);
}

// The Minecraft ready line, ruled out without the parse when it cannot be one.
bool is_minecraft_ready_line(std::string_view line, bool plain) {
  if (plain && line.find("Server is now running") == std::string_view::npos &&
      line.find("Done (") == std::string_view::npos) {
    return false;
  }
  return minecraft::is_ready_line(line);
}

bool says_ready(const std::optional<std::string>& marker, std::string_view line, bool plain) {
  if (!marker) return is_minecraft_ready_line(line, plain);
  if (marker->empty()) return false;
  return match_console_pattern(*marker, line);
}

}  // namespace

bool match_console_pattern(std::string_view pattern, std::string_view line) {
  return line.find(pattern) != std::string_view::npos;
}

StopConsoleSender make_stop_console_sender(const ConsoleRoute& route, std::shared_ptr<ProcessSlot> slot) {
  if (const auto* target = std::get_if<RconTarget>(&route)) {
    return [target = *target](std::string_view command) {
      (void)send_rcon_command(target, command, console_command_limit);
    };
  }
  if (std::holds_alternative<ConsoleViaStdin>(route)) {
    return [slot = std::move(slot)](std::string_view command) {
      std::lock_guard guard(slot->lock);
      if (slot->attached && slot->attached->stdin_writer) {
        (void)write_stdin_line(slot->attached->stdin_writer.get(), command);
      }
    };
  }
  return [](std::string_view) {};
}

std::expected<void, std::string> monitor_game_process(const std::shared_ptr<ProcessEngine>& engine,
                                                      const std::filesystem::path& working_dir, SharedFlag stop,
                                                      const LineSink& line_sink, const ReadySink& ready_sink) {
  const EngineSettings& settings = engine->settings;

  ProcessSpec spec;
  spec.program = engine->launch.program;
  spec.args = engine->launch.args;
  spec.env_remove = engine->launch.env_remove;
  spec.env = engine->launch.env;
  spec.working_dir = working_dir;
  spec.job = engine->job;
  auto started = engine->executor->spawn_game_process(std::move(spec));
  if (!started) return std::unexpected(std::move(started.error()));
  GameProcess process = std::move(*started);

  auto control = get_process_control(process);
  auto players = std::make_shared<PlayerList>();
  auto stdin_writer = take_process_stdin(process);
  const std::uint32_t pid = game_process_pid(process);
  {
    std::lock_guard guard(engine->slot->lock);
    engine->slot->attached.reset();
    engine->slot->attached.emplace(
        AttachedProcess{pid, players, control, stdin_writer ? std::move(*stdin_writer) : unique_fd()});
  }

  auto empty_slot = [&] {
    std::lock_guard guard(engine->slot->lock);
    engine->slot->attached.reset();
  };
  // Without its threads the run cannot be watched or stopped: end it rather
  // than leave an unsupervised server behind.
  auto abandon = [&](const std::string& why) -> std::expected<void, std::string> {
    (void)signal_process_tree(*control, SignalKind::kill);
    (void)wait_process(process);
    empty_slot();
    return std::unexpected(fmt::format("could not supervise the server: {}", why));
  };

  auto lines = make_bounded_channel<OutputLine>(output_channel_lines);
  if (auto out = take_process_stdout(process)) {
    if (auto pump = spawn_line_pump(std::move(*out), lines.sender, stdout_stream, settings.console_secrets); !pump) {
      return abandon(pump.error());
    }
  }
  if (auto err = take_process_stderr(process)) {
    if (auto pump = spawn_line_pump(std::move(*err), lines.sender, stderr_stream, settings.console_secrets); !pump) {
      return abandon(pump.error());
    }
  }
  lines.sender.reset();

  auto host_lines = make_unbounded_channel<std::string>();
  auto finished = make_shared_flag();
  auto supervisor_thread =
      spawn_thread(ThreadOptions{}, [stop, finished, control, plan = settings.stop_plan,
                                     console = make_stop_console_sender(settings.console_route, engine->slot),
                                     sender = host_lines.sender]() mutable {
        supervise_process_tree(std::move(stop), std::move(finished), std::move(control), std::move(plan),
                               std::move(console), std::move(sender));
      });
  host_lines.sender.reset();
  if (!supervisor_thread) return abandon(supervisor_thread.error());

  // Lines taken from the channel together, examined one at a time. They count as still
  // waiting in the channel: a host line is passed on before each of them, and the loop
  // only waits or ends once they are all done.
  std::deque<OutputLine> taken;
  bool ready = false;
  while (true) {
    if (host_lines.receiver.has_items()) {
      if (auto host = host_lines.receiver.try_receive(); host.status == ReceiveStatus::item) {
        line_sink(std::move(*host.item), host_stream);
        continue;
      }
    }
    if (!taken.empty()) {
      OutputLine line = std::move(taken.front());
      taken.pop_front();
      const bool plain = free_of_colour_codes(line.text());
      {
        std::lock_guard guard(players->lock);
        if (!players->damaged) {
          try {
            follow_players(settings.presence_rule, *players, line.text(), plain);
          } catch (...) {
            players->damaged = true;  // half-updated: readers skip it from now on
          }
        }
      }
      const bool now_ready = !ready && says_ready(settings.ready_marker, line.text(), plain);
      line_sink(line.take_text(), line.stream);
      if (now_ready) {
        ready = true;
        if (ready_sink) ready_sink();
      }
      continue;
    }
    const auto received =
        lines.receiver.receive_all_until(std::chrono::steady_clock::now() + silent_child_check, taken);
    if (received == ReceiveStatus::item) continue;
    if (received == ReceiveStatus::disconnected) break;
    auto exited = try_wait_process(process);
    if (exited && *exited) break;
  }

  auto exit = wait_process(process);
  finished->store(true, std::memory_order_release);
  (void)supervisor_thread->join();
  empty_slot();

  // Lines that were still on their way are passed on, but no longer examined.
  for (auto late = lines.receiver.try_receive(); late.status == ReceiveStatus::item;
       late = lines.receiver.try_receive()) {
    line_sink(late.item->take_text(), late.item->stream);
  }
  for (auto late = host_lines.receiver.try_receive(); late.status == ReceiveStatus::item;
       late = host_lines.receiver.try_receive()) {
    line_sink(std::move(*late.item), host_stream);
  }

  if (!exit) return std::unexpected(fmt::format("could not wait for the server: {}", exit.error()));
  if ((stop && stop->load(std::memory_order_acquire)) || exit->success) return {};
  if (exit->exit_code) return std::unexpected(fmt::format("the server exited with code {}", *exit->exit_code));
  return std::unexpected(std::string("the server was terminated"));
}

}  // namespace vantrel::supervisor
