// The readiness watch of a Minecraft server run: once the console has shown readiness it
// reports `server-started` (with a remote console, only after the console has answered
// "list", or a minute after the ready line when it never does), then the server's
// memory and CPU time every two seconds, until the run ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/stop_run.hpp"
#include "supervisor/rcon/rcon_target.hpp"

namespace vantrel::game::runner {

// How long the console is asked for "list", and how long after the ready line a console
// that never answers stops holding `server-started` back.
inline constexpr std::chrono::seconds kReadyListLimit{2};
inline constexpr std::chrono::seconds kReadyListFallback{60};

// Moved into the watch's thread.
struct MinecraftReadyWatch {
  std::string server_id;
  std::optional<supervisor::RconTarget> rcon;  // none: ready as soon as the console says so
  supervisor::SharedFlag run_ended;            // raised by the start when the run is over
  supervisor::SharedFlag ready_seen;           // raised by the console callbacks
  supervisor::SharedFlag started_reported;     // raised here once `server-started` is sent
  supervisor::SharedFlag stop;                 // the job's stop flag
  std::shared_ptr<JobStatus> status;
  protocol::EventSink sink;
  std::shared_ptr<supervisor::ProcessEngine> engine;  // for the statistics
};

// The thread body; returns once `run_ended` is raised.
void minecraft_ready_watch(MinecraftReadyWatch watch);

}  // namespace vantrel::game::runner
