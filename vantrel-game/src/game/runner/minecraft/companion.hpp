// The companion program of a Minecraft server run (for crossplay, the Geyser and Floodgate
// pair): it waits for the file it needs from the server, runs as an owned process tree of
// its own beside the server, has its output shown on the server's console as labelled
// host lines, and is killed, with everything it started, when the run ends or a stop is
// asked for. A companion is never restarted, and its failures never touch the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/crossplay.hpp"
#include "game/protocol/event_sink.hpp"
#include "supervisor/process_engine/stop_run.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {

// How long the companion waits for its file before it starts without it, and how often
// it looks.
inline constexpr std::chrono::seconds kCompanionFileWait{120};
inline constexpr std::chrono::milliseconds kCompanionFileCheck{500};
// How often the running companion is looked at.
inline constexpr std::chrono::milliseconds kCompanionWatchEvery{250};

// Moved into the companion's thread.
struct CompanionStart {
  std::string server_id;
  protocol::Companion companion;
  supervisor::SharedFlag stop;  // the job's stop flag
  protocol::EventSink sink;
  supervisor::SharedFlag run_ended;  // raised by the start once the server's run is over
  // The run's secrets: the companion may print what the server is given, so its lines
  // leave with them replaced as the server's own lines do.
  std::shared_ptr<const std::vector<std::string>> secrets;
  std::chrono::milliseconds file_wait = kCompanionFileWait;
};

// The thread body: waits, starts, watches and ends the companion. It returns only once
// the companion's tree has been killed and its output is read to the end.
void companion_starter(CompanionStart start);

// The name the messages give the awaited file: its file name ("key.pem" is called
// "Floodgate key"), or the whole path text when it has none.
[[nodiscard]] std::string companion_file_display_name(std::string_view wait_for);

// Moved into the thread that reads one output stream of the companion.
struct CompanionOutput {
  std::string server_id;
  std::string label;
  supervisor::unique_fd stream;
  protocol::EventSink sink;
  std::shared_ptr<const std::vector<std::string>> secrets;
};

// Reads the stream to its end and sends every line that is not blank as "[label] line",
// cut at 16384 bytes (" [truncated]" marks a cut line, whose rest is dropped).
void companion_output_forwarder(CompanionOutput output);

// One `server-log` line with stream "host", with the secrets replaced.
void emit_companion_log_line(const protocol::EventSink& sink, std::string_view server_id, std::string_view text,
                             const std::vector<std::string>& secrets);

}  // namespace vantrel::game::runner
