// Journals of an interrupted restore that a test puts in a server folder: sealed as the
// program seals each journal it writes, so that what a test meets is the check behind the
// seal; or forged, in the shapes that would have a repair delete the player's data if it
// acted on them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

// `record` (a JSON text; a newline is added when it has none) as the journal of
// `server_dir`, sealed with this user's key for that folder.
void plant_sealed_journal(const std::filesystem::path& server_dir, std::string_view record);

// `content` as the file at `path`, the folders on the way made first.
void journal_put(const std::filesystem::path& path, std::string_view content);

// What stands at `path` (a link itself, never what it leads to) as a journal records a
// copy: {"dev":…,"ino":…}.
[[nodiscard]] std::string journal_identity(const std::filesystem::path& path);

// A server folder of a Minecraft server: server.properties (level "world"), ops.json,
// the world with its region file, mods/a.jar and config/x.toml.
void make_journal_server_folder(const std::filesystem::path& server_dir);

struct ForgedJournal {
  std::string name;
  // Plants the journal, and whatever else the shape needs, in a folder made by
  // make_journal_server_folder. `elsewhere` is another folder of the same user's, which
  // exists.
  std::function<void(const std::filesystem::path& server_dir, const std::filesystem::path& elsewhere)> plant;
};

// Journals that do not carry this user's seal for their folder: planted (each shape
// that a repair acting on it would delete data with), left by a version that did not
// seal, edited after it was sealed, sealed with another key, or copied from another
// server folder.
[[nodiscard]] const std::vector<ForgedJournal>& forged_journals();

}  // namespace vantrel::test
