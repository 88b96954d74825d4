// The process monitor: the one blocking call that runs a game server from its
// start to its end. It starts the child through the engine's executor, records
// it in the engine's slot, pumps its output lines to the runner's sink while
// following readiness and players, runs the supervisor thread that carries out
// a stop, and reports how the run ended.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/console/route.hpp"
#include "supervisor/process_engine/process_slot.hpp"
#include "supervisor/process_engine/stop_run.hpp"

namespace vantrel::supervisor {

// One console line as the monitor hands it on: its text and its stream name ("stdout",
// "stderr" or "host"). Both views stay valid only for the call they are passed to.
struct ConsoleLine {
  std::string_view text;
  std::string_view stream;
};

// Called on the monitor's thread with each line (owned text, stream name:
// "stdout", "stderr" or "host"), in order, with no lock held.
using LineSink = std::function<void(std::string text, std::string_view stream)>;
// The same lines, several at a time: every line the monitor has ready goes in one call,
// in order, with no lock held. A line that made the server ready is the last of its call.
using LineBatchSink = std::function<void(std::span<const ConsoleLine> lines)>;
// Called on the monitor's thread at most once per run, right after the line
// that made the server ready has gone to the line sink.
using ReadySink = std::function<void()>;
// Called on the monitor's thread once the child has started, with its pid, before any of
// its output is read.
using SpawnSink = std::function<void(std::uint32_t pid)>;

// Runs the engine's launch in `working_dir` until the child has ended. `stop`
// is raised by whoever wants the server stopped. Success when the child exited
// with code 0 or a stop was asked for; otherwise "the server exited with code
// {}", "the server was terminated", "could not wait for the server: {}", or the
// start's failure text.
//
// Every line the child wrote before it ended reaches the sink before this returns:
// once the child has ended, the pumps read what their pipes still hold (also while a
// grandchild keeps a pipe open) and the monitor passes it on before it reports.
[[nodiscard]] std::expected<void, std::string> monitor_game_process(const std::shared_ptr<ProcessEngine>& engine,
                                                                    const std::filesystem::path& working_dir,
                                                                    SharedFlag stop, const LineBatchSink& line_sink,
                                                                    const ReadySink& ready_sink,
                                                                    const SpawnSink& spawn_sink = {});
// The same, one line per sink call.
[[nodiscard]] std::expected<void, std::string> monitor_game_process(const std::shared_ptr<ProcessEngine>& engine,
                                                                    const std::filesystem::path& working_dir,
                                                                    SharedFlag stop, const LineSink& line_sink,
                                                                    const ReadySink& ready_sink,
                                                                    const SpawnSink& spawn_sink = {});

// The line contains the pattern as a contiguous byte sequence (case-sensitive).
[[nodiscard]] bool match_console_pattern(std::string_view pattern, std::string_view line);

// The sender the supervisor uses for console stop steps: writes to the slot's
// standard input, sends over RCON (15 s limit), or does nothing, by route.
// Outcomes are dropped.
[[nodiscard]] StopConsoleSender make_stop_console_sender(const ConsoleRoute& route, std::shared_ptr<ProcessSlot> slot);

}  // namespace vantrel::supervisor
