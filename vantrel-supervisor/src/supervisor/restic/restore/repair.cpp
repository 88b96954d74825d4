#include "supervisor/restic/restore/repair.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "core/unicode.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/paths.hpp"
#include "supervisor/restic/restore/remedy.hpp"
#include "supervisor/restic/restore/settle.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "supervisor/restic/restore/trust.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// Whether the server folder holds, at its own level, a name an interrupted restore gives
// the copies it makes.
bool journal_copies_at_top(const fs::path& server_dir) {
  std::error_code error;
  for (fs::directory_iterator entries(server_dir, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    if (name.ends_with(restoring_suffix) || name.ends_with(replaced_suffix)) return true;
  }
  return false;
}

// What an interrupted restore leaves beside the paths it replaced once no journal speaks
// for it any more (the person moved it out, as they were told they could): its new copies,
// never put in place, go, and so does an old copy that is only a second name of the file in
// place; any other old copy is kept and named, for without the journal nothing tells which
// is wanted (even where nothing stands in its place: a name with a number in it may be the
// copy of another path). These names are the program's own, which backups leave out, so
// nothing else is touched. The world folders and their copies are the loop's above, and no
// more than 100,000 names are looked at. The first failure joins `first`.
void journal_clear_copies(const fs::path& server_dir, const std::vector<std::string>& worlds, RestoreRepair& repair,
                          std::optional<FolderError>& first) {
  constexpr std::size_t kNamesLookedAt = 100'000;
  const JournalTrust within{.found_in_folder = true, .worlds = {worlds.begin(), worlds.end()}};
  const auto fail = [&first](std::expected<void, FolderError> done) {
    if (!done && !first) first = std::move(done.error());
  };
  std::size_t looked_at = 0;
  std::vector<std::string> folders{""};
  while (!folders.empty() && looked_at < kNamesLookedAt) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entries(journal_place(server_dir, folder), error);
         !error && entries != fs::directory_iterator() && looked_at < kNamesLookedAt; entries.increment(error)) {
      names.push_back(entries->path().filename().native());
      ++looked_at;
    }
    for (const auto& name : names) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      const fs::path place = journal_place(server_dir, path);
      const bool staged = path.ends_with(restoring_suffix);
      const bool aside = path.ends_with(replaced_suffix);
      if (staged || aside) {
        const std::string of =
            path.substr(0, path.size() - (staged ? restoring_suffix.size() : replaced_suffix.size()));
        if (of.empty() || of.ends_with('/') || within.worlds.contains(of)) continue;
        if (staged) {
          fail(journal_remove("clean", place));
          continue;
        }
        const auto at_live = journal_examine(journal_place(server_dir, of));
        const auto at_aside = journal_examine(place);
        if (!at_aside) continue;
        if (at_live && same_file(*at_live, *at_aside)) {
          if (::unlink(place.c_str()) != 0 && errno != ENOENT) {
            fail(std::unexpected(
                folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(place)))));
          }
        } else {
          repair.kept_copies.push_back(place);
        }
        continue;
      }
      // Into real folders only, never the world's.
      const auto seen = journal_examine(place);
      if (seen && S_ISDIR(seen->st_mode) && !journal_within_world(within, path)) folders.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> restore_repair_lines(const RestoreRepair& repair) {
  std::vector<std::string> lines;
  switch (repair.journal) {
    case RestoreRepair::Journal::none: break;
    case RestoreRepair::Journal::undone:
      lines.emplace_back("A restore that was interrupted has been undone: the world is as it was before it.");
      break;
    case RestoreRepair::Journal::finished:
      lines.emplace_back("A restore that was interrupted has been finished.");
      break;
  }
  for (const auto& kept : repair.kept_aside) {
    lines.push_back(fmt::format("An older world set aside by an interrupted restore is kept at {}.",
                                core::unicode::to_valid_utf8(kept.native())));
  }
  for (const auto& kept : repair.kept_copies) {
    lines.push_back(fmt::format("An older copy set aside by an interrupted restore is kept at {}.",
                                core::unicode::to_valid_utf8(kept.native())));
  }
  return lines;
}

std::expected<RestoreRepair, FolderError> repair_interrupted_restore(const fs::path& server_dir) {
  RestoreRepair repair;
  std::error_code error;
  if (!fs::is_directory(server_dir, error)) return repair;
  remove_stale_atomic_temporaries(server_dir, restore_journal_name);

  auto journal = read_restore_journal(server_dir);
  if (!journal) {
    // A journal that cannot be read is never guessed at either.
    FolderError failed = std::move(journal.error());
    if (failed.remedy.empty()) failed.remedy = journal_remedy(server_dir / restore_journal_name);
    return std::unexpected(std::move(failed));
  }
  // The world folders of the level name, and the recorded save paths.
  const std::vector<std::string> worlds = server_world_paths(server_dir);

  if (*journal) {
    const RestoreJournal& found = **journal;
    const JournalTrust trust{.found_in_folder = true, .worlds = {worlds.begin(), worlds.end()}};
    auto settled = found.complete ? journal_finish(server_dir, found, trust) : journal_undo(server_dir, found, trust);
    if (!settled) return std::unexpected(std::move(settled.error()));
    const fs::path path = server_dir / restore_journal_name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(path))));
    }
    repair.journal = found.complete ? RestoreRepair::Journal::finished : RestoreRepair::Journal::undone;
  }

  // Looked for before the world folders' own copies are dealt with below.
  const bool copies_left = journal_copies_at_top(server_dir);
  // What a restore without a journal could leave: a world set aside between its two
  // renames, and a half-built copy.
  std::optional<FolderError> first;
  for (const auto& name : worlds) {
    if (!journal_check_folders(server_dir, name)) continue;
    if (auto put_back = put_back_replaced_world(server_dir, name); !put_back && !first) first = put_back.error();
    auto removed = restore_remove_tree(journal_place(server_dir, name + std::string(restoring_suffix)));
    if (!removed && !first) first = removed.error();
    const fs::path aside = journal_place(server_dir, name + std::string(replaced_suffix));
    if (journal_examine(aside) && journal_examine(journal_place(server_dir, name))) repair.kept_aside.push_back(aside);
  }
  if (copies_left) journal_clear_copies(server_dir, worlds, repair, first);
  (void)restore_remove_tree(restore_scratch_folder(server_dir));
  if (first) return std::unexpected(std::move(*first));
  return repair;
}

}  // namespace vantrel::supervisor::restic
