#include "support/planted_journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>

#include "supervisor/restic/journal_seal.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

fs::path planted_journal_path(const fs::path& server_dir) {
  return server_dir / std::string(supervisor::restic::restore_journal_name);
}

std::string sealed_text(const fs::path& server_dir, std::string_view record) {
  std::string text(record);
  if (!text.ends_with('\n')) text += '\n';
  auto sealed = supervisor::restic::seal_journal(server_dir, text);
  if (!sealed) throw std::runtime_error("cannot seal a journal: " + sealed.error());
  return *sealed;
}

// The live mods folder, config folder and server.properties, each recorded as a new copy
// the restore made where nothing stood: an undo deletes all three.
std::string live_paths_as_new_copies(const fs::path& server_dir) {
  std::string units;
  for (const char* path : {"mods", "config", "server.properties"}) {
    units += fmt::format(R"({}{{"path":"{}","staged":"{}.vantrel-restoring","stagedId":{}}})", units.empty() ? "" : ",",
                         path, path, journal_identity(server_dir / path));
  }
  return fmt::format(R"({{"state":"placing","units":[{}]}})", units);
}

// An unsealed journal in `state` that records the live world as the restored copy, and a
// folder planted beside it, whose level.dat holds `old_level`, as the old one it put aside.
void plant_world_put_aside(const fs::path& server_dir, std::string_view state, std::string_view old_level) {
  journal_put(server_dir / "world.vantrel-replaced" / "level.dat", old_level);
  write_file(
      planted_journal_path(server_dir),
      fmt::format(
          R"({{"state":"{}","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})"
          "\n",
          state, journal_identity(server_dir / "world"), journal_identity(server_dir / "world.vantrel-replaced")));
}

}  // namespace

void journal_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

void plant_sealed_journal(const fs::path& server_dir, std::string_view record) {
  write_file(planted_journal_path(server_dir), sealed_text(server_dir, record));
}

std::string journal_identity(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) throw std::runtime_error("nothing at " + path.string());
  return fmt::format(R"({{"dev":{},"ino":{}}})", static_cast<std::uint64_t>(seen.st_dev),
                     static_cast<std::uint64_t>(seen.st_ino));
}

void make_journal_server_folder(const fs::path& server_dir) {
  journal_put(server_dir / "server.properties", "level-name=world\nmotd=mine\n");
  journal_put(server_dir / "ops.json", "[\"an operator\"]");
  journal_put(server_dir / "world" / "level.dat", "the live world");
  journal_put(server_dir / "world" / "region" / "r.0.0.mca", std::string(10'000, 'r'));
  journal_put(server_dir / "mods" / "a.jar", "a mod");
  journal_put(server_dir / "config" / "x.toml", "a setting");
}

const std::vector<ForgedJournal>& forged_journals() {
  static const std::vector<ForgedJournal> journals = {
      {"the live mods, config and server.properties recorded as new copies made where there were none",
       [](const fs::path& server, const fs::path&) {
         write_file(planted_journal_path(server), live_paths_as_new_copies(server) + "\n");
       }},
      {"the live world recorded as the new copy, with a planted folder as the old one",
       [](const fs::path& server, const fs::path&) { plant_world_put_aside(server, "placing", "a planted world"); }},
      {"a complete restore naming an older world kept for the player as its old copy",
       [](const fs::path& server, const fs::path&) {
         plant_world_put_aside(server, "complete", "the older world, kept for the player");
       }},
      {"a journal an earlier version left, which it did not seal",
       [](const fs::path& server, const fs::path&) {
         // Stopped with the restored world in place and the old one aside: as that version
         // wrote it, and as its repair would have undone it.
         plant_world_put_aside(server, "placing", "the world before the restore");
       }},
      {"a sealed journal edited afterwards",
       [](const fs::path& server, const fs::path&) {
         std::string text = sealed_text(server, R"({"state":"complete","units":[]})");
         // The record changed, its seal kept.
         const std::string record = R"({"state":"complete","units":[]})"
                                    "\n";
         text.replace(0, record.size(), live_paths_as_new_copies(server) + "\n");
         write_file(planted_journal_path(server), text);
       }},
      {"a journal sealed with another key, as on another computer or by another user",
       [](const fs::path& server, const fs::path&) {
         TempDir another;
         std::string text;
         {
           ScopedEnv state("XDG_STATE_HOME", another.path().string());
           text = sealed_text(server, live_paths_as_new_copies(server));
         }
         write_file(planted_journal_path(server), text);
       }},
      {"a journal sealed for another server folder and copied here",
       [](const fs::path& server, const fs::path& elsewhere) {
         write_file(planted_journal_path(server), sealed_text(elsewhere, live_paths_as_new_copies(server)));
       }},
  };
  return journals;
}

}  // namespace vantrel::test
