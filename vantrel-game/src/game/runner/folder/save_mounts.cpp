#include "game/runner/folder/save_mounts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/engine/safe_path.hpp"
#include "core/engine/versions.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;

namespace {

// Far more than the record of every mount a descriptor may declare.
constexpr std::uint64_t kLargestMountRecord = 1024 * 1024;

RunnerError fetch_failed(std::string message) { return RunnerError{RunnerErrorCode::fetch_failed, std::move(message)}; }
RunnerError spawn_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }

// What stands at `path`, the path itself not followed.
enum class Entry { absent, link, other, unknown };

Entry examine(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return S_ISLNK(status.st_mode) ? Entry::link : Entry::other;
  return errno == ENOENT ? Entry::absent : Entry::unknown;
}

std::expected<fs::path, RunnerError> resolve(const fs::path& path, std::string_view failure) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::unexpected(spawn_failed(std::string(failure)));
  return resolved;
}

// True when one path is the other or lies inside it, component by component.
bool nested_either_way(const fs::path& a, const fs::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (*ai != *bi) return false;
  }
  return true;
}

// The components that count when comparing: repeated separators, a trailing separator
// and "." other than a leading one do not.
std::pair<bool, std::vector<std::string_view>> comparable_components(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && !absolute)) continue;
    parts.push_back(part);
    first = false;
  }
  return {absolute, std::move(parts)};
}

}  // namespace

SaveMountGuard::SaveMountGuard(fs::path runtime_folder, fs::path record_path, std::optional<std::string> version,
                               supervisor::RuntimeLock lock)
    : runtime_folder(std::move(runtime_folder)),
      record_path(std::move(record_path)),
      version(std::move(version)),
      lock(std::move(lock)) {}

SaveMountGuard::SaveMountGuard(SaveMountGuard&& other) noexcept
    : runtime_folder(std::move(other.runtime_folder)),
      record_path(std::move(other.record_path)),
      mounts(std::exchange(other.mounts, {})),
      version(std::exchange(other.version, std::nullopt)),
      job(std::exchange(other.job, nullptr)),
      lock(std::move(other.lock)) {}

SaveMountGuard::~SaveMountGuard() {
  if (auto removed = remove_save_mounts(*this); !removed) {
    supervisor::log("Runtime save mount cleanup: {}", removed.error().message);
  }
  // The job goes before the lock: a tree that was not released gets its kill pass while
  // the runtime is still ours.
  mounts.clear();
  version.reset();
  job.reset();
  lock.file.reset();
}

std::expected<fs::path, RunnerError> versioned_runtime_dir(const fs::path& game_runtime_folder,
                                                           std::optional<std::string_view> version) {
  if (!version) return game_runtime_folder;
  if (auto plain = core::engine::check_plain_version(*version); !plain) {
    return std::unexpected(fetch_failed(std::move(plain.error())));
  }
  return check_game_file_path(game_runtime_folder, *version);
}

std::expected<fs::path, RunnerError> save_mount_record_path(const fs::path& runtime_root,
                                                            const core::descriptor::GameDescriptor& descriptor) {
  return check_game_file_path(runtime_root, save_mount::record_file_name(descriptor.id));
}

std::expected<fs::path, RunnerError> runtime_mount_path(const fs::path& runtime_folder, std::string_view relative) {
  if (!core::engine::is_safe_relative_path(relative)) {
    return std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid, "A save mount path is unsafe."});
  }
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
  const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  fs::path placed = runtime_folder;
  if (!parent.empty()) {
    auto checked = check_game_file_path(runtime_folder, parent);
    if (!checked) return std::unexpected(std::move(checked.error()));
    placed = std::move(*checked);
  }
  return placed / fs::path(last);
}

std::expected<void, RunnerError> recover_save_mounts(SaveMountGuard& guard, const fs::path& game_runtime_folder,
                                                     std::string_view platform) {
  // Half-written records of runs that were killed before they could tidy up; only the
  // runtime lock's holder ever writes one, and none of them is it.
  save_mount::remove_stale_record_temporaries(guard.record_path);
  // The record is renamed into place; a link at its name is refused, not followed.
  auto text = supervisor::read_record_file(guard.record_path, kLargestMountRecord);
  if (!text) {
    if (text.error() == ENOENT) return {};
    constexpr std::string_view kCannotOpen = "The saved runtime mount record cannot be opened.";
    // A game can write its runtime folder: what stands there instead of the record is named.
    if (auto sentence = supervisor::not_regular_file_sentence(guard.record_path, "runtime folder")) {
      return std::unexpected(fetch_failed(fmt::format("{} {}", kCannotOpen, *sentence)));
    }
    return std::unexpected(fetch_failed(std::string(kCannotOpen)));
  }
  std::optional<save_mount::Record> record = save_mount::read_record_text(*text);
  if (!record) {
    return std::unexpected(fetch_failed(
        "The saved runtime mount record lacks valid process ownership. Stop all users and repair it before "
        "updating this game."));
  }
  for (const save_mount::Mount& mount : record->mounts) {
    if (!core::engine::is_safe_relative_path(mount.runtime) || !core::engine::is_safe_relative_path(mount.server)) {
      return std::unexpected(fetch_failed("The saved runtime mount record has an unsafe path."));
    }
  }
  auto recorded_folder = versioned_runtime_dir(game_runtime_folder, record->version);
  if (!recorded_folder) return std::unexpected(std::move(recorded_folder.error()));

  if (platform == kHostPlatform) {
    if (auto reaped = supervisor::reap_saved_game_tree(record->job); !reaped) {
      return std::unexpected(fetch_failed(std::move(reaped.error())));
    }
  }

  // On failure the guard keeps the recorded folder and mounts, so that its release tries
  // once more.
  fs::path current_folder = std::exchange(guard.runtime_folder, std::move(*recorded_folder));
  guard.mounts = std::move(record->mounts);
  if (auto removed = remove_save_mounts(guard); !removed) return removed;
  guard.runtime_folder = std::move(current_folder);
  return {};
}

std::expected<void, RunnerError> check_mount_locations_free(const SaveMountGuard& guard,
                                                            const core::descriptor::GameDescriptor& descriptor) {
  for (const save_mount::Mount& mount : descriptor.saves.mounts) {
    auto location = runtime_mount_path(guard.runtime_folder, mount.runtime);
    if (!location) return std::unexpected(std::move(location.error()));
    const Entry entry = examine(*location);
    if (entry == Entry::link || entry == Entry::other) {
      return std::unexpected(fetch_failed(
          "A save mount location already exists in the runtime. Move or recover it before updating this game."));
    }
  }
  return {};
}

std::expected<std::shared_ptr<supervisor::GameJob>, RunnerError> mount_saves(
    SaveMountGuard& guard, const core::descriptor::GameDescriptor& descriptor, const fs::path& server_folder) {
  const std::vector<save_mount::Mount>& mounts = descriptor.saves.mounts;
  if (mounts.empty()) {
    if (guard.job) return guard.job;
    return std::make_shared<supervisor::GameJob>(supervisor::new_ownership_name());
  }

  auto runtime = resolve(guard.runtime_folder, "The runtime cannot be resolved.");
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto server = resolve(server_folder, "The server folder cannot be resolved.");
  if (!server) return std::unexpected(std::move(server.error()));
  if (nested_either_way(*runtime, *server)) {
    return std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                       "Runtime and server folders must be separate when mounting saves."});
  }

  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const save_mount::Mount& mount : mounts) {
    auto link = runtime_mount_path(guard.runtime_folder, mount.runtime);
    if (!link) return std::unexpected(std::move(link.error()));
    auto target = check_game_file_path(*server, mount.server);
    if (!target) return std::unexpected(std::move(target.error()));
    const Entry entry = examine(*link);
    if (entry == Entry::link || entry == Entry::other) {
      return std::unexpected(spawn_failed(
          "The runtime already contains a save directory. Move it explicitly; Vantrel Desktop will not replace it."));
    }
    std::error_code error;
    fs::create_directories(*target, error);
    if (error || !fs::is_directory(*target)) return std::unexpected(spawn_failed("The save folder cannot be created."));
    fs::create_directories(link->parent_path(), error);
    if (error) return std::unexpected(spawn_failed("The runtime save mount parent cannot be created."));
    pairs.emplace_back(std::move(*link), std::move(*target));
  }

  auto claimed = supervisor::claim_ownership_name(supervisor::next_save_ownership_name());
  if (!claimed) return std::unexpected(spawn_failed(std::move(claimed.error())));
  auto job = std::make_shared<supervisor::GameJob>(std::move(*claimed));

  const save_mount::Record record{.mounts = mounts, .job = job->name(), .version = guard.version};
  if (auto written = save_mount::create_record_file(guard.record_path, record); !written) {
    return std::unexpected(spawn_failed(written.error() == save_mount::RecordWriteFailure::cannot_create
                                            ? "The save mount recovery record cannot be created."
                                            : "The save mount recovery record cannot be saved."));
  }
  // From here on the record names these mounts, so any failure is cleaned up by the
  // guard's release.
  guard.job = std::move(job);
  guard.mounts = mounts;

  for (const auto& [link, target] : pairs) {
    if (auto linked = link_save_folder(link, target); !linked) return std::unexpected(spawn_failed(linked.error()));
    std::error_code error;
    fs::path resolved_link = fs::canonical(link, error);
    if (error) return std::unexpected(spawn_failed("The save mount cannot be verified."));
    fs::path resolved_target = fs::canonical(target, error);
    if (error) return std::unexpected(spawn_failed("The save target cannot be verified."));
    if (!path_components_equal(resolved_link, resolved_target)) {
      return std::unexpected(spawn_failed("The save mount points at the wrong server."));
    }
  }
  return guard.job;
}

std::expected<void, RunnerError> remove_save_mounts(SaveMountGuard& guard) {
  if (guard.job) {
    auto killed = supervisor::kill_and_wait_game_tree(guard.job->name(), supervisor::job_process_group(*guard.job));
    if (!killed) return std::unexpected(fetch_failed(std::move(killed.error())));
    guard.job->released.store(true);
  }
  if (guard.mounts.empty()) return {};

  for (const save_mount::Mount& mount : guard.mounts) {
    auto link = runtime_mount_path(guard.runtime_folder, mount.runtime);
    if (!link) return std::unexpected(std::move(link.error()));
    switch (examine(*link)) {
      case Entry::absent: continue;
      case Entry::other:
      case Entry::unknown:
        return std::unexpected(fetch_failed(
            "A recorded save mount is now a real directory or cannot be inspected. No files were removed; repair it "
            "before updating."));
      case Entry::link:
        if (::unlink(link->c_str()) != 0) {
          return std::unexpected(fetch_failed(fmt::format("the link at {} could not be removed: {}", link->string(),
                                                          supervisor::os_error_text(errno))));
        }
        break;
    }
  }
  if (::unlink(guard.record_path.c_str()) != 0) {
    return std::unexpected(fetch_failed("The save mount recovery record cannot be removed."));
  }
  guard.mounts.clear();
  return {};
}

std::expected<void, std::string> link_save_folder(const fs::path& link, const fs::path& target) {
  std::error_code error;
  fs::path resolved = fs::canonical(target, error);
  if (error)
    return std::unexpected(
        fmt::format("The folder this game's saves belong in could not be found: {}", error.message()));
  fs::create_directories(link.parent_path(), error);
  if (error) {
    return std::unexpected(
        fmt::format("the folder {} could not be created: {}", link.parent_path().string(), error.message()));
  }
  if (::symlink(resolved.c_str(), link.c_str()) != 0) {
    return std::unexpected(fmt::format("the folder {} could not be linked to {}: {}", link.string(), target.string(),
                                       supervisor::os_error_text(errno)));
  }
  return {};
}

bool path_components_equal(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return comparable_components(a.native()) == comparable_components(b.native());
}

}  // namespace vantrel::game::runner
