#include "supervisor/process_engine/monitor.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/minecraft/console.hpp"
#include "core/unicode.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/process_engine/output_pump.hpp"
#include "supervisor/process_engine/stdin_line.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::supervisor {
namespace {

namespace minecraft = core::minecraft;

// The monitor looks at the child at least this often while it is silent.
constexpr std::chrono::milliseconds silent_child_check{250};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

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
  auto matches_at = [&](std::size_t at, std::string_view word) {
    return line.size() - at >= word.size() &&
           core::unicode::equals_ascii_ignore_case(line.substr(at, word.size()), word);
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

// The markers of one run that are looked for in every line it examines.
struct RunMarkers {
  std::optional<std::string> join;   // only with markers presence and a join text
  std::optional<std::string> leave;  // only with markers presence and a leave text
  std::optional<std::string> ready;  // only with a ready marker that is not empty

  explicit RunMarkers(const EngineSettings& settings) {
    if (const auto* markers = std::get_if<PresenceMarkers>(&settings.presence_rule)) {
      if (!markers->join.empty()) join = markers->join;
      if (!markers->leave.empty()) leave = markers->leave;
    }
    if (settings.ready_marker && !settings.ready_marker->empty()) ready = *settings.ready_marker;
  }
};

// `plain`: free_of_colour_codes(line).
void follow_players(const PresenceRule& rule, const RunMarkers& run_markers, PlayerList& list, std::string_view line,
                    bool plain) {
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
                 [&](const PresenceMarkers&) {
                   if (run_markers.join && match_console_pattern(*run_markers.join, line)) list.names.emplace_back();
                   if (run_markers.leave && match_console_pattern(*run_markers.leave, line) && !list.names.empty()) {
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

bool says_ready(const std::optional<std::string>& marker, const RunMarkers& run_markers, std::string_view line,
                bool plain) {
  if (!marker) return is_minecraft_ready_line(line, plain);
  return run_markers.ready && match_console_pattern(*run_markers.ready, line);
}

// A descriptor that turns readable when the child ends; invalid when the system gives none.
unique_fd open_child_end(const GameProcess& process) {
  if (!process.child) return {};
  int opened = -1;
  (void)process.child->with_live_pid([&opened](pid_t pid) {
    opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return 0;
  });
  return unique_fd(opened);
}

}  // namespace

bool match_console_pattern(std::string_view pattern, std::string_view line) {
  // Every line of a flooding server is tested against the run's markers, and console
  // lines are short: a search that must first study the pattern (memmem) costs more than
  // the scan itself. A place is a candidate only when the line holds the pattern's first
  // two bytes there and its last byte where the pattern would end; 16 places are tried at
  // once. Markers often begin with a space, which alone would stop the scan at every word.
  const std::size_t n = pattern.size();
  if (n == 0) return true;
  if (n > line.size()) return false;
  const char* text = line.data();
  if (n == 1) return std::memchr(text, pattern.front(), line.size()) != nullptr;
  const std::size_t places = line.size() - n + 1;  // where the pattern may begin
  auto matches_at = [&](std::size_t at) { return std::memcmp(text + at, pattern.data(), n) == 0; };
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i firsts = _mm_set1_epi8(pattern[0]);
  const __m128i seconds = _mm_set1_epi8(pattern[1]);
  const __m128i lasts = _mm_set1_epi8(pattern[n - 1]);
  auto block_at = [&](std::size_t offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset)); };
  for (; at + 16 <= places; at += 16) {
    const __m128i candidate =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(block_at(at), firsts), _mm_cmpeq_epi8(block_at(at + 1), seconds)),
                      _mm_cmpeq_epi8(block_at(at + n - 1), lasts));
    for (auto found = static_cast<unsigned>(_mm_movemask_epi8(candidate)); found != 0; found &= found - 1) {
      if (matches_at(at + static_cast<std::size_t>(__builtin_ctz(found)))) return true;
    }
  }
#endif
  for (; at < places; ++at) {
    if (text[at] == pattern[0] && text[at + n - 1] == pattern[n - 1] && matches_at(at)) return true;
  }
  return false;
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
                                                      const LineSink& line_sink, const ReadySink& ready_sink,
                                                      const SpawnSink& spawn_sink) {
  return monitor_game_process(engine, working_dir, std::move(stop),
                              LineBatchSink([&line_sink](std::span<const ConsoleLine> lines) {
                                for (const ConsoleLine& line : lines) line_sink(std::string(line.text), line.stream);
                              }),
                              ready_sink, spawn_sink);
}

std::expected<void, std::string> monitor_game_process(const std::shared_ptr<ProcessEngine>& engine,
                                                      const std::filesystem::path& working_dir, SharedFlag stop,
                                                      const LineBatchSink& line_sink, const ReadySink& ready_sink,
                                                      const SpawnSink& spawn_sink) {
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
  if (spawn_sink) spawn_sink(game_process_pid(process));
  // The network watcher waits for the spawn before its first look at the tree.
  ring_wakeup();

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
    if (process.child) (void)collect_killed_child(*process.child, "The server");
    empty_slot();
    return std::unexpected(fmt::format("could not supervise the server: {}", why));
  };

  auto lines = make_bounded_channel<OutputLine>(output_channel_lines);
  const Waker<OutputLine> wake_monitor = lines.receiver.waker();
  auto drain = std::make_shared<ReadDrain>();
  // The pumps wait on their pipes; they wait on the child's end too and wake the monitor
  // when it comes, so the monitor needs no cadence of its own to notice a silent child's
  // end. Without a pidfd it asks after the child on its cadence as before.
  unique_fd child_end = open_child_end(process);
  const bool end_is_watched = static_cast<bool>(child_end);
  if (end_is_watched) drain->watch_end(std::move(child_end), [wake_monitor] { wake_monitor.wake(); });
  if (auto out = take_process_stdout(process)) {
    if (auto pump = spawn_line_pump(std::move(*out), lines.sender, stdout_stream, settings.console_secrets, drain);
        !pump) {
      return abandon(pump.error());
    }
  }
  if (auto err = take_process_stderr(process)) {
    if (auto pump = spawn_line_pump(std::move(*err), lines.sender, stderr_stream, settings.console_secrets, drain);
        !pump) {
      return abandon(pump.error());
    }
  }
  lines.sender.reset();

  auto host_lines = make_unbounded_channel<std::string>();
  auto finished = make_shared_flag();
  auto supervisor_thread =
      spawn_thread(ThreadOptions{}, [stop, finished, control, plan = settings.stop_plan,
                                     console = make_stop_console_sender(settings.console_route, engine->slot),
                                     sender = host_lines.sender, wake_monitor]() mutable {
        supervise_process_tree(std::move(stop), std::move(finished), std::move(control), std::move(plan),
                               std::move(console), std::move(sender), [wake_monitor] { wake_monitor.wake(); });
      });
  host_lines.sender.reset();
  if (!supervisor_thread) return abandon(supervisor_thread.error());

  // Lines taken from the channel together. They count as still waiting in the channel:
  // waiting host lines are passed on before each batch of them, and the loop only waits
  // or ends once they are all done.
  std::deque<OutputLine> taken;
  std::vector<ConsoleLine> batch;
  batch.reserve(output_channel_lines);
  std::vector<std::string> host_texts;
  auto pass_host_lines = [&] {
    while (host_lines.receiver.has_items()) {
      auto host = host_lines.receiver.try_receive();
      if (host.status != ReceiveStatus::item) break;
      host_texts.push_back(std::move(*host.item));
    }
    if (host_texts.empty()) return;
    batch.clear();
    for (const std::string& text : host_texts) batch.push_back(ConsoleLine{text, host_stream});
    line_sink(batch);
    host_texts.clear();
  };
  // The first `count` taken lines go to the sink together and are let go.
  auto pass_taken = [&](std::size_t count) {
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) batch.push_back(ConsoleLine{taken[i].text(), taken[i].stream});
    line_sink(batch);
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(count));
  };

  const RunMarkers markers(settings);
  const bool uses_minecraft_rules =
      std::holds_alternative<MinecraftPresence>(settings.presence_rule) || !settings.ready_marker;
  bool ready = false;
  bool pumps_done = false;
  auto last_exit_check = std::chrono::steady_clock::now();
  while (true) {
    pass_host_lines();
    if (!taken.empty()) {
      // Examined in order up to the line that makes the server ready, which ends the batch
      // so that the ready sink follows the sink call that carries it.
      std::size_t count = 0;
      bool now_ready = false;
      {
        std::lock_guard guard(players->lock);
        for (; count < taken.size() && !now_ready; ++count) {
          const std::string_view text = taken[count].text();
          // Only the Minecraft rules look at colour codes.
          const bool plain = uses_minecraft_rules && free_of_colour_codes(text);
          if (!players->damaged) {
            try {
              follow_players(settings.presence_rule, markers, *players, text, plain);
            } catch (...) {
              players->damaged = true;  // half-updated: readers skip it from now on
            }
          }
          now_ready = !ready && says_ready(settings.ready_marker, markers, text, plain);
        }
      }
      pass_taken(count);
      if (now_ready) {
        ready = true;
        if (ready_sink) ready_sink();
      }
      continue;
    }
    // The child's end is looked for at least this often, also while lines keep coming:
    // a helper it started may go on writing to its pipes after it has ended.
    if (std::chrono::steady_clock::now() - last_exit_check >= silent_child_check) {
      last_exit_check = std::chrono::steady_clock::now();
      auto exited = try_wait_process(process);
      if (exited && *exited) break;
    }
    // Lines, host lines and the child's end all wake this wait when the end is watched.
    const auto received =
        lines.receiver.receive_all_until(end_is_watched ? std::chrono::steady_clock::time_point::max()
                                                        : std::chrono::steady_clock::now() + silent_child_check,
                                         taken);
    if (received == ReceiveStatus::item) continue;
    if (received == ReceiveStatus::disconnected) {
      pumps_done = true;
      break;
    }
    last_exit_check = std::chrono::steady_clock::now();
    auto exited = try_wait_process(process);
    if (exited && *exited) break;
  }

  if (!pumps_done) {
    // The child has ended while a pump still reads: what it wrote before its end may be
    // in a pipe or on its way. The pumps read what their pipes hold now and end, and
    // those lines are passed on, no longer examined.
    drain->ask();
    while (lines.receiver.receive_all_until(std::chrono::steady_clock::now() + silent_child_check, taken) !=
           ReceiveStatus::disconnected) {
      if (!taken.empty()) pass_taken(taken.size());
    }
    if (!taken.empty()) pass_taken(taken.size());
  }

  auto exit = wait_process(process);
  raise_and_ring(*finished);
  (void)supervisor_thread->join();
  empty_slot();

  // Lines that were still on their way are passed on, but no longer examined.
  if (lines.receiver.receive_all_until(std::chrono::steady_clock::now(), taken) == ReceiveStatus::item) {
    pass_taken(taken.size());
  }
  pass_host_lines();

  if (!exit) return std::unexpected(fmt::format("could not wait for the server: {}", exit.error()));
  if ((stop && stop->load(std::memory_order_acquire)) || exit->success) return {};
  if (exit->exit_code) return std::unexpected(fmt::format("the server exited with code {}", *exit->exit_code));
  return std::unexpected(std::string("the server was terminated"));
}

}  // namespace vantrel::supervisor
