// The path of every console line of a running game server to the client: secrets
// replaced, the last lines kept for a crash report, the game's extension given its look,
// and one `server-log` event per line. Also the lines the program adds to a console, and
// the exit code read back from the process monitor's outcome.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "supervisor/process_engine/monitor.hpp"

namespace vantrel::game::runner {

// The last console lines of one run, oldest first, for the crash report.
struct RecentLines {
  static constexpr std::size_t kCapacity = 100;

  // Guards the members below. The console callbacks hold it while they keep lines and
  // send them, so kept lines and `server-log` events come in the same order.
  std::mutex lock;
  // A ring: the oldest line is slots[first], and `count` slots are in use. A slot keeps
  // its storage when a newer line replaces its line, so a long run keeps its tail
  // without allocating for every line.
  std::array<std::string, kCapacity> slots;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Adds a line, dropping the oldest when the queue is full. The caller holds the lock.
void keep_line_locked(RecentLines& recent, std::string_view line);
// The kept lines, oldest first.
[[nodiscard]] std::vector<std::string> recent_tail(RecentLines& recent);

// What a game's extension does with the console lines of a run; its watch fills both.
struct ExtensionLineWatch {
  // True when the extension wants the line kept out of the console and the logs.
  std::function<bool(std::string_view line)> hides;
  // Gives the watcher the line unless it is busy; contains the watcher's own failures.
  std::function<void(const std::string& line, std::string_view stream)> watch;
};

// The console callback's context for ordinary games.
struct GameConsoleContext {
  std::shared_ptr<RecentLines> recent_lines;
  std::vector<std::string> secrets;               // non-empty values, in order
  std::shared_ptr<ExtensionLineWatch> extension;  // null: the game has no watching extension
  protocol::EventSink sink;
  std::string server_id;
};

// The console callback of ordinary games: every stream, "host" included, becomes a
// `server-log` event unless the extension hides the line.
void watch_extension_line(const GameConsoleContext& context, std::string_view line, std::string_view stream);
// The same for several lines at once, in order: the result is what one call per line
// gives, and the lines go to the sink by the batch when the game has no watching
// extension.
void watch_extension_lines(const GameConsoleContext& context, std::span<const supervisor::ConsoleLine> lines);

// The console callback's context for Minecraft servers.
struct MinecraftConsoleContext {
  std::vector<std::string> secrets;
  std::string server_id;
  std::shared_ptr<RecentLines> recent_lines;
  std::optional<std::string> ready_marker;
  std::shared_ptr<std::atomic<bool>> ready;
  protocol::EventSink sink;
};

// The console callback of Minecraft servers: the process engine's own ("host") lines go
// to standard error only; other lines are kept, tested for the ready marker and sent.
void forward_console_line(const MinecraftConsoleContext& context, std::string_view line, std::string_view stream);
// The same for several lines at once, in order, as one call per line would do it.
void forward_console_lines(const MinecraftConsoleContext& context, std::span<const supervisor::ConsoleLine> lines);

// The ready callback: sets the run's ready flag.
void signal_ready(std::atomic<bool>& ready);

// A line the program adds to a server's console: `server-log` with stream "host".
void emit_host_log_line(const protocol::EventSink& sink, std::string_view server_id, std::string_view text);

// Where host lines go, for code that adds lines to a console on its own (the Minecraft
// server installation).
struct HostLogTarget {
  protocol::EventSink sink;
  std::string server_id;
};
void emit_host_log_line(const HostLogTarget& target, std::string_view text);

// The exit code in the process monitor's outcome: 0 for no outcome text (a clean exit or
// a requested stop); the number of "the server exited with code N" when it fits 32 bits;
// none for anything else.
[[nodiscard]] std::optional<std::int32_t> parse_exit_code_text(std::optional<std::string_view> outcome);

}  // namespace vantrel::game::runner
