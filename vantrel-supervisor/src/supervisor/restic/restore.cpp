#include "supervisor/restic/restore.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/backup/world_folders.hpp"
#include "core/unicode.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/open_below.hpp"
#include "supervisor/restic/restore_folders.hpp"
#include "supervisor/restic/tree_copy.hpp"
#include "supervisor/sigpipe_held.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// The archive passes through this one buffer on its way from restic to tar; it is never
// held whole.
constexpr std::size_t restore_archive_buffer_bytes = 256 * 1024;
constexpr double restore_fraction_before_check = 0.99;

// Reads a pipe to its end. What came before a read error is kept; text that is not UTF-8
// is not worth showing and gives nothing.
std::string restore_collect(unique_fd pipe) {
  std::string text;
  std::array<char, 8192> chunk{};
  while (true) {
    const ssize_t got = ::read(pipe.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (!core::unicode::is_valid_utf8(text)) return {};
  return text;
}

void restore_signal(ChildHandle& child, int signal) {
  (void)child.with_live_pid([signal](pid_t pid) { return ::kill(pid, signal); });
}

std::string restore_exit_text(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::uint64_t restore_listed_files_present(const RestoreRequest& request) {
  std::uint64_t matching = 0;
  for (const auto& file : request.listing.files) {
    fs::path on_disk = request.scratch;
    for (const auto& name : path_names(file.path)) on_disk /= name;
    struct stat seen {};
    if (::stat(on_disk.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
        static_cast<std::uint64_t>(seen.st_size) == file.size) {
      ++matching;
    }
  }
  return matching;
}

bool restore_is_real_folder(const fs::path& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode);
}

// Swaps one world folder of the server folder for the scratch folder's copy of it.
std::expected<void, std::string> restore_place_world(const fs::path& scratch, const fs::path& server_dir,
                                                     const std::string& name) {
  const fs::path live = server_dir / name;
  const fs::path restoring = server_dir / (name + std::string(restoring_suffix));
  const fs::path replaced = server_dir / (name + std::string(replaced_suffix));

  if (auto put_back = put_back_replaced_world(server_dir, name); !put_back)
    return std::unexpected(put_back.error().text);
  if (auto removed = restore_remove_tree(restoring); !removed) return std::unexpected(removed.error().text);
  if (auto removed = restore_remove_tree(replaced); !removed) return std::unexpected(removed.error().text);
  std::error_code error;
  fs::create_directories(restoring, error);
  if (error)
    return std::unexpected(folder_error(error, fmt::format("cannot create {}", folder_path_text(restoring))).text);
  if (auto copied = copy_tree(scratch / name, restoring); !copied) {
    (void)restore_remove_tree(restoring);
    return std::unexpected(copied.error().text);
  }

  bool set_aside = true;
  if (::rename(live.c_str(), replaced.c_str()) != 0) {
    if (errno == ENOENT) {
      set_aside = false;
    } else {
      const FolderError failed = folder_error(std::error_code(errno, std::system_category()),
                                              fmt::format("cannot move {} aside", folder_path_text(live)));
      (void)restore_remove_tree(restoring);
      return std::unexpected(failed.text);
    }
  }
  if (::rename(restoring.c_str(), live.c_str()) != 0) {
    const FolderError failed =
        folder_error(std::error_code(errno, std::system_category()),
                     fmt::format("cannot move {} to {}", folder_path_text(restoring), folder_path_text(live)));
    // The new copy stays under its restoring name; the next restore removes it.
    if (set_aside && ::rename(replaced.c_str(), live.c_str()) != 0) {
      const std::error_code back(errno, std::system_category());
      return std::unexpected(fmt::format("{}; and the old world could not be put back ({}): it is at {}", failed.text,
                                         back.message(), folder_path_text(replaced)));
    }
    return std::unexpected(failed.text);
  }
  (void)restore_remove_tree(replaced);
  (void)restore_remove_tree(scratch / name);
  return {};
}

}  // namespace

std::expected<void, std::string> restic_restore(const RestoreRequest& request) {
  // This path takes restic's output as an archive, so it starts restic itself instead of
  // going through the line-reading runner.
  auto restic = spawn_child(
      restic_command(request.config, {"dump", "--no-lock", "--archive", "tar", "--", request.snapshot, "/"}));
  if (!restic) return std::unexpected("restic could not be started: " + os_error_text(restic.error()));
  ChildHandle& restic_process = *restic->handle;

  ChildCommand unpack;
  unpack.program = "tar";
  unpack.args = {"-x", "-f", "-", "-C", request.scratch.string()};
  unpack.stdin_mode = Stdio::pipe;
  unpack.stdout_mode = Stdio::pipe;
  unpack.stderr_mode = Stdio::pipe;
  auto tar = spawn_child(std::move(unpack));
  if (!tar) {
    restore_signal(restic_process, SIGKILL);
    restic->stdout_pipe.reset();
    restic->stderr_pipe.reset();
    (void)restic_process.wait();
    return std::unexpected("tar could not be started to unpack the backup: " + os_error_text(tar.error()));
  }
  ChildHandle& tar_process = *tar->handle;

  // restic's error stream, tar's output and tar's error stream, in that order.
  std::array<unique_fd, 3> collected{std::move(restic->stderr_pipe), std::move(tar->stdout_pipe),
                                     std::move(tar->stderr_pipe)};
  std::vector<ThreadHandle<std::string>> collectors;
  for (auto& pipe : collected) {
    auto started =
        spawn_thread(ThreadOptions{}, [pipe = std::move(pipe)]() mutable { return restore_collect(std::move(pipe)); });
    if (!started) {
      // Without a reader on every pipe either child could block for ever; both end here,
      // and the collectors already started see their pipes close.
      restore_signal(restic_process, SIGKILL);
      restore_signal(tar_process, SIGKILL);
      restic->stdout_pipe.reset();
      tar->stdin_pipe.reset();
      (void)restic_process.wait();
      (void)tar_process.wait();
      return std::unexpected("restic could not be started: " + started.error());
    }
    collectors.push_back(std::move(*started));
  }

  std::uint64_t copied = 0;
  bool stopped_early = false;
  {
    SigpipeHeld held;  // a tar that ended early must not take the process with it
    const std::unique_ptr<char[]> buffer(new char[restore_archive_buffer_bytes]);
    while (true) {
      if (request.cancelled()) {
        restore_signal(restic_process, SIGTERM);
        restore_signal(tar_process, SIGTERM);
        stopped_early = true;
        break;
      }
      const ssize_t got = ::read(restic->stdout_pipe.get(), buffer.get(), restore_archive_buffer_bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) break;
      if (got < 0 || !write_all(tar->stdin_pipe.get(), std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
        if (got > 0 && errno == EPIPE) held.note_broken_pipe();
        stopped_early = true;
        break;
      }
      copied += static_cast<std::uint64_t>(got);
      if (request.expected_bytes != 0) {
        const double fraction = static_cast<double>(copied) / static_cast<double>(request.expected_bytes);
        request.progress(ResticProgress{std::min(fraction, restore_fraction_before_check),
                                        std::min(copied, request.expected_bytes), request.expected_bytes});
      } else {
        request.progress(ResticProgress{0.0, 0, 0});
      }
    }
  }
  if (stopped_early) {
    // restic may still have output to write: with nobody reading it would wait for ever.
    restic->stdout_pipe.reset();
    restore_signal(restic_process, SIGTERM);
  }
  tar->stdin_pipe.reset();  // tar sees the end of the archive
  const auto restic_code = restic_exit_code(restic_process);
  const auto tar_code = restic_exit_code(tar_process);

  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    auto text = collectors[i].join();
    if (text) texts[i] = std::move(*text);
  }
  const std::string& restic_errors = texts[0];
  std::string_view lines = restic_errors;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) request.on_line(line);
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  const std::string tar_text = texts[1] + texts[2];

  if (request.cancelled()) return std::unexpected(std::string("The restore was cancelled."));

  if (!request.listing.files.empty()) {
    const std::uint64_t matching = restore_listed_files_present(request);
    if (matching < request.listing.files.size()) {
      std::string detail;
      for (const std::string_view text :
           {core::unicode::trim_white_space(restic_errors), core::unicode::trim_white_space(tar_text)}) {
        if (text.empty()) continue;
        if (!detail.empty()) detail.push_back(' ');
        detail.append(text);
      }
      if (detail.empty()) {
        detail =
            fmt::format("restic exit {}, tar exit {}", restore_exit_text(restic_code), restore_exit_text(tar_code));
      }
      return std::unexpected(
          fmt::format("restic restore is incomplete: {} of "
                      "{} files restored. The world was NOT "
                      "written. {}",
                      matching, request.listing.files.size(), detail));
    }
  }
  request.progress(ResticProgress{1.0, request.expected_bytes, request.expected_bytes});

  std::error_code error;
  fs::create_directories(request.server_dir, error);
  if (error) return std::unexpected("The server folder cannot be made: " + error.message());

  const auto level_name = world_name_from_properties(request.scratch);
  for (const auto& name : core::backup::world_dimension_dirs(level_name)) {
    if (!restore_is_real_folder(request.scratch / name)) continue;
    if (auto placed = restore_place_world(request.scratch, request.server_dir, name); !placed) {
      return std::unexpected("The restored world could not be put in place: " + placed.error());
    }
  }
  if (auto rest = copy_tree(request.scratch, request.server_dir); !rest) {
    return std::unexpected("The restored world could not be put in place: " + rest.error().text);
  }
  return {};
}

}  // namespace vantrel::supervisor::restic
