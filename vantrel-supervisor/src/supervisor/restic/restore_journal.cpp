#include "supervisor/restic/restore_journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/backup/world_folders.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "supervisor/open_below.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/restic/save_paths_record.hpp"
#include "supervisor/write_file.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// A journal names every file a restore replaces outside the world folders; a folder with
// several hundred thousand of them still fits.
constexpr std::uint64_t restore_journal_limit = 64 * 1024 * 1024;

std::mutex restore_hook_lock;  // guards restore_hook
// Shared, not copied, at each step: a hook keeps its own count of the steps it saw.
std::shared_ptr<RestoreStepHook> restore_hook;

std::error_code journal_errno() { return std::error_code(errno, std::system_category()); }

FolderError journal_unreadable(const fs::path& journal, std::string_view why) {
  return FolderError{
      std::make_error_code(std::errc::invalid_argument),
      fmt::format("the record of an interrupted restore, {}, cannot be used: {}", folder_path_text(journal), why)};
}

// The names of a relative path when it stays below the folder: no "..", not absolute, at
// least one name.
std::optional<std::vector<std::string>> journal_names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto names = path_names(path);
  if (names.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  }
  return names;
}

// `sibling` lies in the same folder as `path` and ends with `suffix`.
bool journal_sibling(std::string_view path, std::string_view sibling, std::string_view suffix) {
  const auto names = journal_names(path);
  const auto other = journal_names(sibling);
  if (!names || !other || names->size() != other->size()) return false;
  if (!other->back().ends_with(suffix) || other->back() == names->back()) return false;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    if ((*names)[i] != (*other)[i]) return false;
  }
  return true;
}

fs::path journal_place(const fs::path& server_dir, std::string_view path) {
  fs::path place = server_dir;
  for (const auto& name : path_names(path)) place /= name;
  return place;
}

// The folders on the way to a unit are real folders, not links: an undo never reaches
// out of the server folder.
std::expected<void, FolderError> journal_check_folders(const fs::path& server_dir, std::string_view path) {
  fs::path folder = server_dir;
  const auto names = path_names(path);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= names[i];
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0) {
      if (errno == ENOENT) return {};  // nothing below it was made
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot examine {}", folder_path_text(folder))));
    }
    if (!S_ISDIR(seen.st_mode)) {
      return std::unexpected(folder_error(std::make_error_code(std::errc::not_a_directory),
                                          fmt::format("{} is no longer a folder", folder_path_text(folder))));
    }
  }
  return {};
}

std::optional<struct stat> journal_examine(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::nullopt;
  return seen;
}

std::expected<void, FolderError> journal_step(std::string_view step, const fs::path& path) {
  if (const std::error_code failed = restore_step(step, path)) {
    return std::unexpected(folder_error(failed, fmt::format("cannot {} {}", step, folder_path_text(path))));
  }
  return {};
}

std::expected<void, FolderError> journal_remove(std::string_view step, const fs::path& path) {
  if (!journal_examine(path)) return {};
  if (auto stepped = journal_step(step, path); !stepped) return stepped;
  return restore_remove_tree(path);
}

// One unit as it stood before the restore.
std::expected<void, FolderError> journal_undo_unit(const fs::path& server_dir, const RestoreUnit& unit) {
  if (auto folders = journal_check_folders(server_dir, unit.path); !folders) return folders;
  const fs::path target = journal_place(server_dir, unit.path);
  if (unit.aside) {
    const fs::path aside = journal_place(server_dir, *unit.aside);
    if (const auto old = journal_examine(aside)) {
      // The old copy stands aside: whatever stands in its place is the new one (or the
      // old itself, when it was kept aside as a second name of the same file).
      const auto current = journal_examine(target);
      const bool same_file = current && current->st_dev == old->st_dev && current->st_ino == old->st_ino;
      if (current && !same_file && (S_ISDIR(current->st_mode) || S_ISDIR(old->st_mode))) {
        if (auto removed = journal_remove("undo", target); !removed) return removed;
      }
      if (auto stepped = journal_step("undo", target); !stepped) return stepped;
      if (::rename(aside.c_str(), target.c_str()) != 0) {
        return std::unexpected(
            folder_error(journal_errno(),
                         fmt::format("cannot move {} back to {}", folder_path_text(aside), folder_path_text(target))));
      }
      // Renaming a second name onto the first leaves both; the second goes.
      if (journal_examine(aside) && ::unlink(aside.c_str()) != 0) {
        return std::unexpected(folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(aside))));
      }
    }
  } else {
    // Nothing stood there before the restore: what stands there now is its copy.
    if (auto removed = journal_remove("undo", target); !removed) return removed;
  }
  return journal_remove("undo", journal_place(server_dir, unit.staged));
}

}  // namespace

std::expected<void, FolderError> write_restore_journal(const fs::path& server_dir, const RestoreJournal& journal) {
  nlohmann::json units = nlohmann::json::array();
  for (const auto& unit : journal.units) {
    nlohmann::json entry{{"path", unit.path}, {"staged", unit.staged}};
    if (unit.aside) entry["aside"] = *unit.aside;
    units.push_back(std::move(entry));
  }
  const nlohmann::json record{{"state", journal.complete ? "complete" : "placing"}, {"units", std::move(units)}};
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const fs::path path = server_dir / restore_journal_name;
  if (text.size() > restore_journal_limit) {
    return std::unexpected(folder_error(std::make_error_code(std::errc::file_too_large),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  if (auto stepped = journal_step("journal", path); !stepped) return stepped;
  if (auto written = write_file_atomically(path, text); !written) {
    return std::unexpected(folder_error(std::error_code(written.error(), std::system_category()),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  return {};
}

std::expected<std::optional<RestoreJournal>, FolderError> read_restore_journal(const fs::path& server_dir) {
  const fs::path path = server_dir / restore_journal_name;
  auto text = read_file_within(path.string(), restore_journal_limit);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return std::unexpected(
        folder_error(file_error_code(text.error()), fmt::format("cannot read {}", folder_path_text(path))));
  }
  const auto record = core::json::parse_value(*text);
  if (!record || !record->is_object()) return std::unexpected(journal_unreadable(path, "it is not a JSON object"));
  const auto state = record->find("state");
  const auto units = record->find("units");
  if (state == record->end() || !state->is_string() || (*state != "placing" && *state != "complete") ||
      units == record->end() || !units->is_array()) {
    return std::unexpected(journal_unreadable(path, "it has no state or no units"));
  }
  RestoreJournal journal;
  journal.complete = *state == "complete";
  for (const auto& entry : *units) {
    const auto text_of = [&entry](const char* key) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      const auto member = entry.find(key);
      if (member == entry.end() || !member->is_string()) return std::nullopt;
      return member->get<std::string>();
    };
    auto unit_path = text_of("path");
    auto staged = text_of("staged");
    auto aside = text_of("aside");
    if (!unit_path || !staged || !journal_names(*unit_path) ||
        !journal_sibling(*unit_path, *staged, restoring_suffix) ||
        (entry.contains("aside") && (!aside || !journal_sibling(*unit_path, *aside, replaced_suffix)))) {
      return std::unexpected(journal_unreadable(path, "a unit names a path it may not"));
    }
    journal.units.push_back(RestoreUnit{std::move(*unit_path), std::move(*staged), std::move(aside)});
  }
  return journal;
}

std::expected<void, FolderError> undo_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  std::optional<FolderError> first;
  // Every unit gets its chance; the first failure is the answer.
  for (auto unit = journal.units.rbegin(); unit != journal.units.rend(); ++unit) {
    if (auto undone = journal_undo_unit(server_dir, *unit); !undone && !first) first = std::move(undone.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

std::expected<void, FolderError> finish_restore_units(const fs::path& server_dir, const RestoreJournal& journal) {
  std::optional<FolderError> first;
  for (const auto& unit : journal.units) {
    if (auto folders = journal_check_folders(server_dir, unit.path); !folders) {
      if (!first) first = std::move(folders.error());
      continue;
    }
    for (const auto* leftover : {unit.aside ? &*unit.aside : nullptr, &unit.staged}) {
      if (leftover == nullptr) continue;
      if (auto removed = journal_remove("clean", journal_place(server_dir, *leftover)); !removed && !first) {
        first = std::move(removed.error());
      }
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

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
  return lines;
}

std::expected<RestoreRepair, FolderError> repair_interrupted_restore(const fs::path& server_dir) {
  RestoreRepair repair;
  std::error_code error;
  if (!fs::is_directory(server_dir, error)) return repair;
  remove_stale_atomic_temporaries(server_dir, restore_journal_name);

  auto journal = read_restore_journal(server_dir);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (*journal) {
    const RestoreJournal& found = **journal;
    auto settled = found.complete ? finish_restore_units(server_dir, found) : undo_restore_units(server_dir, found);
    if (!settled) return std::unexpected(std::move(settled.error()));
    const fs::path path = server_dir / restore_journal_name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(folder_error(journal_errno(), fmt::format("cannot remove {}", folder_path_text(path))));
    }
    repair.journal = found.complete ? RestoreRepair::Journal::finished : RestoreRepair::Journal::undone;
  }

  // What a restore without a journal could leave: a world set aside between its two
  // renames, and a half-built copy.
  std::vector<std::string> worlds = core::backup::world_dimension_dirs(world_name_from_properties(server_dir));
  for (auto& path : read_save_paths_record(server_dir)) worlds.push_back(std::move(path));
  std::optional<FolderError> first;
  for (const auto& name : worlds) {
    if (!journal_check_folders(server_dir, name)) continue;
    if (auto put_back = put_back_replaced_world(server_dir, name); !put_back && !first) first = put_back.error();
    auto removed = restore_remove_tree(journal_place(server_dir, name + std::string(restoring_suffix)));
    if (!removed && !first) first = removed.error();
    const fs::path aside = journal_place(server_dir, name + std::string(replaced_suffix));
    if (journal_examine(aside) && journal_examine(journal_place(server_dir, name))) repair.kept_aside.push_back(aside);
  }
  (void)restore_remove_tree(restore_scratch_folder(server_dir));
  if (first) return std::unexpected(std::move(*first));
  return repair;
}

void set_restore_step_hook(RestoreStepHook hook) {
  std::lock_guard guard(restore_hook_lock);
  restore_hook = hook ? std::make_shared<RestoreStepHook>(std::move(hook)) : nullptr;
}

std::error_code restore_step(std::string_view step, const fs::path& path) {
  std::shared_ptr<RestoreStepHook> hook;
  {
    std::lock_guard guard(restore_hook_lock);
    hook = restore_hook;
  }
  if (!hook) return {};
  return (*hook)(step, path);
}

}  // namespace vantrel::supervisor::restic
