// What a server's game leaves running when its worker dies outright, and how the host
// ends it. A worker's game runs under an ownership name of its own, so what it started
// (a daemon that left the game's process group, say) outlives a worker killed with
// SIGKILL, holding the game's ports. The worker records that name in the server folder
// when it starts the game (game/runner/folder/server_folder_claim.hpp); the host knows the
// folder from the start request, and ends what the record names once the worker has
// been collected, when that worker wrote it: a worker whose start was refused wrote
// nothing, and the record there is another run's. A host killed outright takes its
// workers along (their parent-death signal), so it keeps the folders of its workers
// listed in its own folder, and the next host ends what they left before it serves
// anyone.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/workers/server_record.hpp"
#include "game/runner/folder/server_folder_claim.hpp"

namespace vantrel::game::host {

// The list of server folders with a worker, in the host folder.
inline constexpr std::string_view kGameFoldersFile = "host.game-folders";

// The server folder a worker's game runs in, as the worker resolves it: `serverDir` of a
// "start", `workingDir` of a "start-minecraft"; none for other commands, an empty or
// missing member, or a request that is not an object.
[[nodiscard]] std::optional<std::filesystem::path> game_folder_of(std::string_view command,
                                                                  const core::json::Value& request);

// Ends what the game of the collected worker `worker` left running in `folder`, as that
// worker recorded it; a failure is logged.
void end_game_leftovers(const std::string& server_id, const std::filesystem::path& folder,
                        const runner::RunProcess& worker);

// Rewrites the host folder's list from the records' game folders (removed when none is
// left). A failure is logged: the list only serves the next host after a kill.
void record_game_folders(const std::filesystem::path& host_folder, const std::map<std::string, ServerRecord>& servers);

// At start, with the host lock held: ends what the workers of an earlier host, killed
// outright, left running in the folders it listed, then removes the list. A worker of
// that host may still be dying and holding its folder's claim; each folder's claim is
// waited for within `lock_wait` in all. A record whose writer still runs is another
// run's, and is left.
void end_leftovers_of_earlier_host(const std::filesystem::path& host_folder, std::chrono::milliseconds lock_wait);

}  // namespace vantrel::game::host
