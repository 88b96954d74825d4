// Applying a staged world at a server's start: the world the import command
// staged is copied into the server folder and the server's settings files are
// pointed at it, unless the server already has a world. Existing files are
// never overwritten (settings files aside, which are edited), nothing is
// written through a link, and the staging folder is only read.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// Lies in the server folder while an import is under way: from the moment its
// files start to move in until its settings edits are made. A start that finds
// it does not trust the world's presence patterns and finishes the import.
inline constexpr std::string_view kImportPendingMarker = ".vantrel-import-pending";
// Where the missing files are copied first, inside the server folder, so that a
// world file appears under its own name only once it is whole.
inline constexpr std::string_view kImportCopyFolder = ".vantrel-import-copy";

// Applies the world staged in `staging_folder` (the start request's `import`
// text) to `server_folder`, which the caller has created, for a game whose
// descriptor id is `game_id`. One log line tells whether the world was placed
// or found already there. Every refusal is `import_failed` with a message for
// the player; one that a file could not be read or written for says why (no
// space left, no permission, or the system's own text).
[[nodiscard]] std::expected<void, RunnerError> apply_imported_world(std::string_view game_id,
                                                                    const std::filesystem::path& server_folder,
                                                                    std::string_view staging_folder,
                                                                    std::string_view server_id,
                                                                    const protocol::EventSink& sink);

// Whether the pattern's parts name an existing path below `folder`, links
// followed; a part
// "*" stands for any one entry.
[[nodiscard]] bool present_pattern_matches(const std::filesystem::path& folder, std::span<const std::string> parts);

// Appends the relative paths ("/"-separated, under `prefix`) of the regular
// files below `folder`, depth first with each folder's names in byte order.
// Links, devices and names that are not UTF-8 are passed over; a folder or
// entry that cannot be read ends the walk with its error.
[[nodiscard]] std::expected<void, std::error_code> collect_world_files(const std::filesystem::path& folder,
                                                                       std::string_view prefix,
                                                                       std::vector<std::string>& out);

// The line in the server's console, as the program's own ("host") line.
void emit_import_log_line(std::string_view server_id, const protocol::EventSink& sink, std::string_view line);

}  // namespace vantrel::game::runner
