// The host's own whitelist edit for Minecraft servers that run in offline mode: such a
// server cannot look a player up, so a "whitelist add" or "whitelist remove" typed in a
// browser is carried out on its whitelist.json with the player's offline identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/minecraft/ops.hpp"

namespace vantrel::game::host {

// Whether the folder's server.properties has an "online-mode=false" line (spaces
// ignored). False when it cannot be read.
[[nodiscard]] bool server_runs_offline(const std::filesystem::path& folder);

// For a whitelist add or remove on an offline-mode server in `folder`: rewrites
// whitelist.json (every entry of that name, in any case, goes; an add appends the name
// as typed with its offline identifier) and answers the console note. Nothing for any
// other change, an online server, a whitelist.json that is not a JSON array (left as it
// is), or a write that failed (the old file stays whole).
[[nodiscard]] std::optional<std::string> edit_offline_whitelist(const std::filesystem::path& folder,
                                                                const core::minecraft::AccessListChange& change);

}  // namespace vantrel::game::host
