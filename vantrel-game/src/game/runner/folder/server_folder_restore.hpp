// A start's share in keeping a server's world whole across the host's restores: before the
// server runs, what an interrupted restore left in its folder is undone or finished, and the
// game's save paths are recorded for the host, which backs them up and restores them
// without ever seeing the game's descriptor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// Runs while the start holds the folder's claim, before anything is written to it. What
// was repaired is said in the server's console. Refused (spawn_failed) when a restore's
// leftovers cannot be dealt with: the server would otherwise run on part of two worlds,
// or make a new world in place of one that was set aside.
[[nodiscard]] std::expected<void, RunnerError> repair_restore_before_start(const std::filesystem::path& folder,
                                                                           const protocol::EventSink& sink,
                                                                           std::string_view server_id);

// Leaves the descriptor's save paths in the folder (none: no record). A failure is only
// logged: the start goes on, and the next one tries again.
void record_save_paths(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace vantrel::game::runner
