#include "game/runner/folder/imported_world.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/config_text.hpp"
#include "core/engine/import/staged_world.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/ini_config.hpp"
#include "core/json_config.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "game/runner/console_lines.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/process/child_command.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/stage_journal.hpp"
#include "supervisor/world_import/staged_record.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

constexpr std::string_view kStagingNotAbsolute = "The imported world's folder must be an absolute path.";
constexpr std::string_view kStagedRecordMissing =
    "The imported world can't be found on this computer. Import it again.";
constexpr std::string_view kStagingStopped =
    "This world's import was stopped before it finished, so the staged world isn't whole. Import it again into the "
    "same staging folder: the import takes away what the stopped one left.";
constexpr std::string_view kStagingUnderWay =
    "This world is still being imported. Start the server once the import has finished.";
constexpr std::string_view kStagedByOtherVersion =
    "This world was prepared by a different version of Vantrel. Import it "
    "again.";
constexpr std::string_view kStagedForOtherGame = "This world was prepared for a different game.";
constexpr std::string_view kUnusableInstructions = "This world's import instructions cannot be used.";
constexpr std::string_view kStagedFilesUnreadable = "The imported world's files can't be read. Import it again.";
constexpr std::string_view kWorldFileLeaves = "The imported world has a file that would leave the server's folder.";
constexpr std::string_view kWorldNotCopied = "The imported world could not be copied into the server's folder.";
constexpr std::string_view kSettingsFileLeaves = "The imported world's settings file would leave the server's folder.";
constexpr std::string_view kSettingsUnreadable = "A server settings file can't be read.";
constexpr std::string_view kSettingsNotPointed = "The server's settings could not be pointed at the imported world.";
constexpr std::string_view kSettingsFolderNotMade = "A server settings folder can't be created.";
constexpr std::string_view kSettingsNotSaved = "A server settings file can't be saved.";

constexpr std::size_t kWorldCopyChunk = 256 * 1024;

RunnerError import_refusal(std::string_view message) {
  return RunnerError{RunnerErrorCode::import_failed, std::string(message)};
}

// Why a file could not be read or written, in the player's words where a player can act on
// it (make room, give this user the folder), else the system's own text.
std::string import_failure_cause(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "there is no space left on the disk";
    case EACCES:
    case EPERM: return "Vantrel has no permission to change files there";
    case EROFS: return "the disk is read-only";
    default: return supervisor::os_error_text(error);
  }
}

// The refusal with its cause after its first sentence: "...folder: there is no space left
// on the disk." A refusal without a known cause keeps its plain sentence.
RunnerError import_refusal(std::string_view message, int error) {
  if (error == 0) return import_refusal(message);
  const std::size_t stop = message.find('.');
  return import_refusal(
      fmt::format("{}: {}{}", message.substr(0, stop), import_failure_cause(error), message.substr(stop)));
}

std::vector<std::string> pattern_parts(std::string_view pattern) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = pattern.find('/', start);
    parts.emplace_back(pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// Copies one staged file to the same relative place under the copy folder:
// created new, never through a link on either side, with the staged file's
// permission bits. Error: errno (0 for a staged entry that is no file).
std::expected<void, int> copy_staged_world_file(int files_fd, int copy_fd, const std::vector<std::string>& names,
                                                std::vector<char>& buffer) {
  // O_NONBLOCK: something other than a file swapped in after the walk must not
  // block.
  auto source = supervisor::open_file_below(files_fd, names, O_RDONLY | O_NONBLOCK);
  if (!source) return std::unexpected(source.error());
  struct stat status {};
  if (::fstat(source->get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(0);
  const mode_t bits = status.st_mode & 0777;
  auto target = supervisor::open_file_below(copy_fd, names, O_WRONLY | O_CREAT | O_EXCL, bits, true);
  if (!target) return std::unexpected(target.error());
  for (;;) {
    const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    if (!supervisor::write_all(target->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::unexpected(errno);
    }
  }
  if (::fchmod(target->get(), bits) != 0) return std::unexpected(errno);
  if (::close(target->release()) != 0) return std::unexpected(errno);
  return {};
}

enum class WorldFileMove { moved, already_there };

// Moves a copied file from the copy folder to its place in the server folder.
// The rename never replaces: a file that appeared there meanwhile stays, and
// the folders on the way are opened without following links, so nothing planted
// after the path check is overwritten or written through. Error: errno.
std::expected<WorldFileMove, int> move_world_file_into_place(int copy_fd, int server_fd,
                                                             const std::vector<std::string>& names) {
  const std::span<const std::string> folders(names.data(), names.size() - 1);
  auto from = supervisor::open_folder_below(copy_fd, folders, false);
  if (!from) return std::unexpected(from.error());
  auto to = supervisor::open_folder_below(server_fd, folders, true);
  if (!to) return std::unexpected(to.error());
  const char* name = names.back().c_str();
  if (::renameat2(from->get(), name, to->get(), name, RENAME_NOREPLACE) == 0) return WorldFileMove::moved;
  if (errno == EEXIST) return WorldFileMove::already_there;
  // Filesystems without a no-replace rename: a hard link cannot replace either.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  if (::linkat(from->get(), name, to->get(), name, 0) != 0) {
    if (errno == EEXIST) return WorldFileMove::already_there;
    return std::unexpected(errno);
  }
  ::unlinkat(from->get(), name, 0);
  return WorldFileMove::moved;
}

void remove_copy_folder(const fs::path& copy_folder) {
  std::error_code ignored;
  fs::remove_all(copy_folder, ignored);
}

// Every staged file whose place in the server folder is still free, copied in
// whole. Until the pending marker is written nothing of the world is visible
// under its own name, and a failure leaves the server folder as it was.
std::expected<void, RunnerError> place_missing_world_files(const fs::path& server_folder, const fs::path& staged_files,
                                                           const std::vector<std::vector<std::string>>& missing,
                                                           std::string_view staging_folder) {
  const fs::path copy_folder = server_folder / kImportCopyFolder;
  remove_copy_folder(copy_folder);

  supervisor::unique_fd server_fd(::open(server_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!server_fd) return std::unexpected(import_refusal(kWorldNotCopied, errno));
  {
    supervisor::unique_fd files_fd(::open(staged_files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!files_fd) return std::unexpected(import_refusal(kWorldNotCopied, errno));
    const std::string copy_name(kImportCopyFolder);
    if (::mkdirat(server_fd.get(), copy_name.c_str(), 0777) != 0) {
      return std::unexpected(import_refusal(kWorldNotCopied, errno));
    }
    auto copy_fd = supervisor::open_folder_below(server_fd.get(), std::span<const std::string>(&copy_name, 1), false);
    std::expected<void, int> copied;
    if (!copy_fd) copied = std::unexpected(copy_fd.error());
    std::vector<char> buffer(kWorldCopyChunk, '\0');
    for (std::size_t i = 0; copied && i < missing.size(); ++i) {
      copied = copy_staged_world_file(files_fd.get(), copy_fd->get(), missing[i], buffer);
    }
    if (!copied) {
      remove_copy_folder(copy_folder);
      return std::unexpected(import_refusal(kWorldNotCopied, copied.error()));
    }
  }

  if (auto marked =
          supervisor::write_file_atomically(server_folder / kImportPendingMarker, fmt::format("{}\n", staging_folder));
      !marked) {
    remove_copy_folder(copy_folder);
    return std::unexpected(import_refusal(kWorldNotCopied, marked.error()));
  }

  const std::string copy_name(kImportCopyFolder);
  auto copy_fd = supervisor::open_folder_below(server_fd.get(), std::span<const std::string>(&copy_name, 1), false);
  std::expected<WorldFileMove, int> moved = WorldFileMove::moved;
  if (!copy_fd) moved = std::unexpected(copy_fd.error());
  for (std::size_t i = 0; moved && i < missing.size(); ++i) {
    moved = move_world_file_into_place(copy_fd->get(), server_fd.get(), missing[i]);
  }
  remove_copy_folder(copy_folder);
  if (!moved) return std::unexpected(import_refusal(kWorldNotCopied, moved.error()));
  return {};
}

// The bytes of the settings file `file` (as the record names it) at `path`; a missing one
// has none.
std::expected<std::string, RunnerError> read_settings_file(const fs::path& path, std::string_view file) {
  auto bytes = supervisor::read_file_within(path.string(), core::kWorldSettingsLimit);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == ENOENT) return std::string();
  if (bytes.error() == EFBIG) {
    return std::unexpected(import_refusal(
        core::too_large_to_read_text(fmt::format("The server settings file {}", file), core::kWorldSettingsLimit)));
  }
  return std::unexpected(import_refusal(kSettingsUnreadable, bytes.error()));
}

// Settings files are replaced whole, so a reader never sees half an edit; an
// existing file keeps its mode.
std::expected<void, RunnerError> save_settings_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (!error && !fs::is_directory(path.parent_path(), error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(import_refusal(kSettingsFolderNotMade, error.value()));
  if (auto saved = supervisor::write_file_atomically(path, bytes); !saved) {
    return std::unexpected(import_refusal(kSettingsNotSaved, saved.error()));
  }
  return {};
}

std::expected<void, RunnerError> make_ini_edits(const fs::path& server_folder, const std::vector<wi::IniEdit>& edits) {
  std::map<std::string, std::vector<const wi::IniEdit*>> by_file;
  for (const wi::IniEdit& edit : edits) by_file[edit.file].push_back(&edit);
  for (const auto& [file, group] : by_file) {
    auto path = check_game_file_path(server_folder, file);
    if (!path) return std::unexpected(import_refusal(kSettingsFileLeaves));
    auto bytes = read_settings_file(*path, file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto text = core::config::read_config_text(*bytes);
    if (!text) return std::unexpected(import_refusal(kSettingsUnreadable));
    std::vector<core::config::IniSetting> settings;
    for (const wi::IniEdit* edit : group) {
      settings.emplace_back(fmt::format("[{}]{}", edit->section, edit->key), core::json::Value(edit->value));
    }
    auto edited = core::config::apply_ini_settings(text->text, settings, {});
    if (!edited) return std::unexpected(import_refusal(kSettingsNotPointed));
    if (auto saved = save_settings_file(*path, core::config::encode_config_text(*edited, text->encoding)); !saved) {
      return saved;
    }
  }
  return {};
}

std::expected<void, RunnerError> make_json_edits(const fs::path& server_folder,
                                                 const std::vector<wi::JsonEdit>& edits) {
  std::map<std::string, std::vector<const wi::JsonEdit*>> by_file;
  for (const wi::JsonEdit& edit : edits) by_file[edit.file].push_back(&edit);
  for (const auto& [file, group] : by_file) {
    auto path = check_game_file_path(server_folder, file);
    if (!path) return std::unexpected(import_refusal(kSettingsFileLeaves));
    auto bytes = read_settings_file(*path, file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!core::unicode::is_valid_utf8(*bytes)) return std::unexpected(import_refusal(kSettingsUnreadable));
    std::vector<core::config::JsonSetting> settings;
    for (const wi::JsonEdit* edit : group) settings.emplace_back(edit->key, core::json::Value(edit->value));
    auto edited = core::config::set_json_config_paths(*bytes, settings, {});
    if (!edited) return std::unexpected(import_refusal(kSettingsNotPointed));
    if (auto saved = save_settings_file(*path, *edited); !saved) return saved;
  }
  return {};
}

bool staged_instructions_usable(const wi::Staged& record) {
  for (const std::string& pattern : record.present) {
    if (!wi::is_safe_present_pattern(pattern)) return false;
  }
  for (const wi::IniEdit& edit : record.ini) {
    if (!wi::is_safe_ini_edit(edit)) return false;
  }
  for (const wi::JsonEdit& edit : record.json) {
    if (!wi::is_safe_json_edit(edit)) return false;
  }
  return true;
}

bool import_pending(const fs::path& server_folder) {
  struct stat status {};
  return ::lstat((server_folder / kImportPendingMarker).c_str(), &status) == 0;
}

}  // namespace

void emit_import_log_line(std::string_view server_id, const protocol::EventSink& sink, std::string_view line) {
  emit_host_log_line(sink, server_id, line);
}

bool present_pattern_matches(const fs::path& folder, std::span<const std::string> parts) {
  if (parts.empty()) {
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0;
  }
  if (parts.front() != "*") return present_pattern_matches(folder / parts.front(), parts.subspan(1));
  OpenDir dir(::opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (present_pattern_matches(folder / entry->d_name, parts.subspan(1))) return true;
  }
  return false;
}

std::expected<void, std::error_code> collect_world_files(const fs::path& folder, std::string_view prefix,
                                                         std::vector<std::string>& out) {
  OpenDir dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(std::error_code(errno, std::system_category()));
  // Names in byte order, so a world is always copied in the same order.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::error_code(errno, std::system_category()));
      break;
    }
    if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (!core::unicode::is_valid_utf8(name)) continue;
    std::string relative = wi::join_path_text(prefix, name);
    if (S_ISREG(status.st_mode)) {
      out.push_back(std::move(relative));
    } else if (S_ISDIR(status.st_mode)) {
      if (auto walked = collect_world_files(folder / name, relative, out); !walked) return walked;
    }
  }
  return {};
}

std::expected<void, RunnerError> apply_imported_world(std::string_view game_id, const fs::path& server_folder,
                                                      std::string_view staging_folder, std::string_view server_id,
                                                      const protocol::EventSink& sink) {
  if (!staging_folder.starts_with('/')) return std::unexpected(import_refusal(kStagingNotAbsolute));
  const fs::path staging(staging_folder);

  auto bytes = supervisor::read_whole_file((staging / supervisor::world_import::kStagedRecordName).string());
  if (!bytes) {
    // No record beside the journal of an import: one is under way, or was stopped.
    supervisor::unique_fd folder(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    switch (folder ? supervisor::world_import::unfinished_stage(folder.get())
                   : supervisor::world_import::UnfinishedStage::none) {
      case supervisor::world_import::UnfinishedStage::under_way:
        return std::unexpected(import_refusal(kStagingUnderWay));
      case supervisor::world_import::UnfinishedStage::stopped: return std::unexpected(import_refusal(kStagingStopped));
      case supervisor::world_import::UnfinishedStage::none: break;
    }
    return std::unexpected(import_refusal(kStagedRecordMissing));
  }
  auto record = supervisor::world_import::read_staged_record(*bytes);
  if (!record) return std::unexpected(import_refusal(kStagedRecordMissing));
  if (record->format != wi::kStagedFormat) return std::unexpected(import_refusal(kStagedByOtherVersion));
  if (record->game != game_id) return std::unexpected(import_refusal(kStagedForOtherGame));
  if (!staged_instructions_usable(*record)) return std::unexpected(import_refusal(kUnusableInstructions));

  std::string label;
  if (record->world) {
    const std::string_view name = core::unicode::trim_white_space(record->world->name);
    if (!name.empty()) label = fmt::format(" {}", name);
  }

  // A pending marker means an earlier start stopped halfway: what matches may
  // be only part of the world, and its settings may not point at it yet.
  if (!import_pending(server_folder)) {
    for (const std::string& pattern : record->present) {
      if (present_pattern_matches(server_folder, pattern_parts(pattern))) {
        emit_import_log_line(server_id, sink,
                             fmt::format("This server already has a world, so the imported "
                                         "world{} was not copied in.",
                                         label));
        return {};
      }
    }
  }

  const fs::path staged_files = staging / "files";
  std::vector<std::string> world_files;
  if (auto walked = collect_world_files(staged_files, "", world_files); !walked) {
    return std::unexpected(import_refusal(kStagedFilesUnreadable, walked.error().value()));
  }

  std::vector<std::vector<std::string>> missing;
  for (const std::string& relative : world_files) {
    auto destination = check_game_file_path(server_folder, relative);
    if (!destination) return std::unexpected(import_refusal(kWorldFileLeaves));
    struct stat status {};
    if (::stat(destination->c_str(), &status) == 0) continue;
    missing.push_back(supervisor::path_names(relative));
  }
  if (auto placed = place_missing_world_files(server_folder, staged_files, missing, staging_folder); !placed) {
    return placed;
  }

  if (auto ini = make_ini_edits(server_folder, record->ini); !ini) return ini;
  if (auto json = make_json_edits(server_folder, record->json); !json) return json;

  ::unlink((server_folder / kImportPendingMarker).c_str());
  emit_import_log_line(server_id, sink, fmt::format("Imported the world{}.", label));
  return {};
}

}  // namespace vantrel::game::runner
