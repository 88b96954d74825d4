// The run of a started server: the second half of a `start` job, once the runtime is
// locked and the server software is in place. It prepares the launch, publishes the
// server's console, starts the network watcher and the watch loop, runs the server
// process until it ends, and reports how the run ended.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "game/protocol/game_requests.hpp"
#include "game/runner/folder/save_mounts.hpp"
#include "game/runner/job/server_job.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// What the first half of the job settled for the run.
struct InstalledServer {
  std::filesystem::path runtime_root;    // as resolved, not canonical
  std::filesystem::path runtime_folder;  // where the server software is installed
  std::optional<std::string> java_path;  // the Java the game runs on, when it needs one
};

// Ok once the closing event (`server-stopped` or `server-crashed`) has been sent. A
// refusal before the server process runs comes back as the job's error.
[[nodiscard]] std::expected<void, RunnerError> run_server(const JobContext& job,
                                                          const protocol::command::Start& request,
                                                          const InstalledServer& server, SaveMountGuard& guard);

}  // namespace vantrel::game::runner
