// The `start-minecraft` job: a Minecraft server started without a game descriptor, on its
// own `minecraft-lifecycle` thread. It installs or updates the server when asked, writes
// the server files, launches Java (or the Bedrock server, or another program the request
// names) as an owned process tree, opens the crossplay listener and starts the companion
// program beside it, reports readiness, console lines and statistics while it runs, and
// reports the end of the run.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "game/protocol/event_sink.hpp"
#include "game/protocol/minecraft_request.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// The thread a Minecraft job runs on; Linux shows it as "minecraft-lifec".
inline constexpr std::string_view kMinecraftLifecycleThread = "minecraft-lifecycle";

// Handed by the dispatcher to the job thread.
struct MinecraftJob {
  std::string server_id;
  protocol::command::StartMinecraft request;
  std::shared_ptr<std::atomic<bool>> stop;  // the job slot's stop flag
  std::shared_ptr<JobStatus> status;
  protocol::EventSink sink;
};

// The thread body: runs the start and, when it failed before the end of a run was
// reported, sends the error (unless a stop was asked for) and `server-stopped`. Last it
// clears the server handle it published.
void minecraft_lifecycle_thread(MinecraftJob job);

// Ok once the end of the run (`server-stopped` or `server-crashed`) has been sent; an
// error means nothing about the end has been sent yet.
[[nodiscard]] std::expected<void, RunnerError> start_minecraft_server(const MinecraftJob& job);

}  // namespace vantrel::game::runner
