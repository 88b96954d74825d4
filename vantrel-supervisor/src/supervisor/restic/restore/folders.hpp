// The folder steps around putting a restored world into a server folder: reading the
// world's level name, bringing back a world that an interrupted restore had set aside,
// removing a tree, and the words for a scratch folder that cannot be made.
//
// A world folder passes through two names beside it while it is replaced: the new copy is
// built as NAME.vantrel-restoring, the old folder waits as NAME.vantrel-replaced until
// the new one has taken NAME. A program stopped between the two renames leaves a replaced
// folder and no live one, which put_back_replaced_world undoes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantrel::supervisor::restic {

inline constexpr std::string_view restoring_suffix = ".vantrel-restoring";
inline constexpr std::string_view replaced_suffix = ".vantrel-replaced";

// A failed step on a folder: the system's error, and a sentence naming the step, the path
// and the system's reason.
struct FolderError {
  std::error_code code;
  std::string text;
  // What the person can do about it, as a whole sentence, when trying again cannot help.
  std::string remedy;
};

// The level name of the folder's "server.properties": "world" when the file cannot be
// read, nothing when no acceptable "level-name" line is there.
[[nodiscard]] std::optional<std::string> world_name_from_properties(const std::filesystem::path& folder);

// The paths of the folder's world below it: the level's dimension folders, then the save
// paths the folder's record names.
[[nodiscard]] std::vector<std::string> server_world_paths(const std::filesystem::path& folder);

// Moves NAME.vantrel-replaced back to NAME when NAME itself is not there (not even as a
// link) and the replaced folder is. Anything else is left as it is.
[[nodiscard]] std::expected<void, FolderError> put_back_replaced_world(const std::filesystem::path& server_dir,
                                                                       std::string_view name);

// Removes what stands at `path` without following a link there: a folder with everything
// in it, anything else unlinked. Nothing there is success.
[[nodiscard]] std::expected<void, FolderError> restore_remove_tree(const std::filesystem::path& path);

// Where a restore unpacks the snapshot: beside the server folder, named "." + the
// folder's name + ".restoring".
[[nodiscard]] std::filesystem::path restore_scratch_folder(const std::filesystem::path& server_dir);

// "The restore's scratch folder cannot be made: " and the system's reason.
[[nodiscard]] std::string scratch_folder_error(const std::error_code& error);

// A path as text for messages: bytes that are not UTF-8 replaced.
[[nodiscard]] std::string folder_path_text(const std::filesystem::path& path);

// `code`'s text after `what`, for a FolderError.
[[nodiscard]] FolderError folder_error(std::error_code code, std::string_view what);

}  // namespace vantrel::supervisor::restic
