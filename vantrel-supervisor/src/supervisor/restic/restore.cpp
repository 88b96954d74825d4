#include "supervisor/restic/restore.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/open_below.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/output_text.hpp"
#include "supervisor/restic/repository/reach.hpp"
#include "supervisor/restic/restore/placement.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "supervisor/signals/sigpipe_held.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// The archive passes through this one buffer on its way from restic to tar; it is never
// held whole.
constexpr std::size_t restore_archive_buffer_bytes = 256 * 1024;
constexpr double restore_fraction_before_check = 0.99;
// What is kept of each of restic's and tar's streams: enough for every line a person
// reads; a tar that fails on every file of a large world writes far more.
constexpr std::size_t restore_collect_limit = 64 * 1024;
constexpr std::uint64_t restore_megabyte = 1'000'000;
constexpr std::uint64_t restore_space_margin = 32 * 1024 * 1024;
constexpr std::uint64_t restore_space_per_entry = 4096;

// How often the copy looks at restic's retries while its archive does not come.
constexpr int restore_retry_look_ms = 100;
// The retries told to the caller at most per look; restic's own pauses keep them far fewer.
constexpr std::size_t restore_untold_limit = 64;

// restic's retries during the dump: heard on the collector of its error stream, told and
// acted on by the copying thread. The repository counts as reached as it does for the
// runner's restic (retry_watch.hpp): by what it sends and takes on restic's connections, or
// by its server's answer to a probe while restic waits to try again.
struct DumpRetries {
  DumpRetries(const ResticConfig& config, pid_t restic)
      : watch(config.repository, config.retry_limit, config.give_up_on_waits),
        reach(std::in_place, config.repository, restic, config.retry_limit) {}

  std::mutex lock;  // guards `watch`, `reach` and `untold`
  ResticRetryWatch watch;
  // Looks at restic's descriptors by its pid, so it goes before restic is collected: the
  // collector may still hear a line after that, when the pid can be another process's.
  std::optional<RepositoryReach> reach;
  std::vector<ResticRetryNotice> untold;

  void see(std::string_view line) {
    std::lock_guard guard(lock);
    auto notice = watch.see(line, ResticRetryWatch::Clock::now());
    if (reach && notice && !notice->sentence.empty()) reach->retry_announced(line);
    if (notice && untold.size() < restore_untold_limit) untold.push_back(std::move(*notice));
  }

  // restic is about to be collected.
  void restic_ending() {
    std::lock_guard guard(lock);
    reach.reset();
  }
};

// Reads a pipe to its end, keeping its first part. What came before a read error is
// kept; text that is not UTF-8 is not worth showing and gives nothing. Each whole line
// also goes to `retries` as it comes, when given.
std::string restore_collect(unique_fd pipe, DumpRetries* retries = nullptr) {
  std::string text;
  std::string line;  // the line being read, for `retries`
  bool cut = false;
  std::array<char, 8192> chunk{};
  while (true) {
    const ssize_t got = ::read(pipe.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = restore_collect_limit - text.size();
    cut = cut || static_cast<std::size_t>(got) > room;
    text.append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
    if (retries == nullptr) continue;
    for (const char c : std::string_view(chunk.data(), static_cast<std::size_t>(got))) {
      if (c != '\n') {
        // A line longer than what is kept of the stream is no retry of restic's.
        if (line.size() < restore_collect_limit) line.push_back(c);
        continue;
      }
      if (line.ends_with('\r')) line.pop_back();
      retries->see(line);
      line.clear();
    }
  }
  // A cut may fall inside a character.
  for (int dropped = 0; cut && dropped < 3 && !text.empty() && !core::unicode::is_valid_utf8(text); ++dropped) {
    text.pop_back();
  }
  if (!core::unicode::is_valid_utf8(text)) return {};
  return text;
}

void restore_signal(ChildHandle& child, int signal) {
  (void)child.with_live_pid([signal](pid_t pid) { return ::kill(pid, signal); });
}

// Tells the caller what restic's retries said since the last look; true when the restore
// gives up on the repository now (restic then has SIGINT).
bool restore_look_at_retries(DumpRetries& retries, const RestoreRequest& request, ChildHandle& restic) {
  std::vector<ResticRetryNotice> told;
  bool give_up = false;
  {
    std::lock_guard guard(retries.lock);
    told.swap(retries.untold);
    const auto now = ResticRetryWatch::Clock::now();
    if (retries.reach) {
      if (auto notice = retries.reach->look(retries.watch, now)) told.push_back(std::move(*notice));
    }
    give_up = retries.watch.give_up_now(now);
  }
  if (request.config.on_retry) {
    for (const auto& notice : told) request.config.on_retry(notice);
  }
  if (give_up) restore_signal(restic, SIGINT);
  return give_up;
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

struct RestoreDisk {
  dev_t device = 0;
  std::uint64_t free = 0;
};

// The file system a path is on, or will be on once it is made: that of its nearest
// existing folder.
std::optional<RestoreDisk> restore_disk_of(fs::path path) {
  while (true) {
    struct stat seen {};
    if (::stat(path.c_str(), &seen) == 0) {
      struct statvfs space {};
      if (::statvfs(path.c_str(), &space) != 0) return std::nullopt;
      return RestoreDisk{seen.st_dev, static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize};
    }
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

std::uint64_t restore_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::string> restore_short_of_space(const RestoreDisk& disk, std::uint64_t needed,
                                                  std::string_view where) {
  if (disk.free >= needed) return std::nullopt;
  return fmt::format(
      "There is not enough free space to restore this world: it needs {} MB free {}, and {} MB are free. The world "
      "was left as it was.",
      needed / restore_megabyte + (needed % restore_megabyte != 0 ? 1 : 0), where, disk.free / restore_megabyte);
}

// Refuses a restore that would run out of room part-way. The snapshot is unpacked beside
// the server folder, and its new copies are built in the server folder while the old ones
// wait there until everything is in place: twice the snapshot, with a block for each of
// its entries and a margin. A disk whose room cannot be read is left to the restore.
std::expected<void, std::string> restore_check_space(const RestoreRequest& request) {
  std::uint64_t bytes = 0;
  for (const auto& file : request.listing.files) bytes = restore_saturating_add(bytes, file.size);
  const std::uint64_t entries = request.listing.entries;
  bytes = restore_saturating_add(bytes, entries > std::numeric_limits<std::uint64_t>::max() / restore_space_per_entry
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : entries * restore_space_per_entry);
  const auto server = restore_disk_of(request.server_dir);
  const auto scratch = restore_disk_of(request.scratch);
  if (!server || !scratch) return {};
  const std::uint64_t once = restore_saturating_add(bytes, restore_space_margin);
  std::optional<std::string> short_of_space;
  if (server->device == scratch->device) {
    short_of_space =
        restore_short_of_space(*server, restore_saturating_add(bytes, once), "on the disk of the server folder");
  } else {
    short_of_space = restore_short_of_space(*server, once, "on the disk of the server folder");
    if (!short_of_space) {
      short_of_space = restore_short_of_space(*scratch, once, "on the disk of the folder that holds the server folder");
    }
  }
  if (short_of_space) return std::unexpected(std::move(*short_of_space));
  return {};
}

}  // namespace

std::expected<void, std::string> restic_restore(const RestoreRequest& request) {
  if (auto room = restore_check_space(request); !room) return std::unexpected(std::move(room.error()));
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
    (void)collect_killed_child(restic_process, "restic");
    return std::unexpected("tar could not be started to unpack the backup: " + os_error_text(tar.error()));
  }
  ChildHandle& tar_process = *tar->handle;

  // restic's error stream, tar's output and tar's error stream, in that order.
  std::array<unique_fd, 3> collected{std::move(restic->stderr_pipe), std::move(tar->stdout_pipe),
                                     std::move(tar->stderr_pipe)};
  // Shared with the collector of restic's error stream, which may outlive an early return.
  const auto retries = std::make_shared<DumpRetries>(request.config, restic_process.pid());
  std::vector<ThreadHandle<std::string>> collectors;
  for (auto& pipe : collected) {
    const bool restic_errors = collectors.empty();
    auto started = spawn_thread(ThreadOptions{}, [pipe = std::move(pipe), retries, restic_errors]() mutable {
      return restore_collect(std::move(pipe), restic_errors ? retries.get() : nullptr);
    });
    if (!started) {
      // Without a reader on every pipe either child could block for ever; both end here,
      // and the collectors already started see their pipes close.
      restore_signal(restic_process, SIGKILL);
      restore_signal(tar_process, SIGKILL);
      restic->stdout_pipe.reset();
      tar->stdin_pipe.reset();
      retries->restic_ending();
      (void)collect_killed_child(restic_process, "restic");
      (void)collect_killed_child(tar_process, "tar");
      return std::unexpected("restic could not be started: " + started.error());
    }
    collectors.push_back(std::move(*started));
  }

  std::uint64_t copied = 0;
  bool stopped_early = false;
  bool gave_up = false;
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
      if (restore_look_at_retries(*retries, request, restic_process)) {
        gave_up = true;
        stopped_early = true;
        break;
      }
      // The archive may stop coming while restic tries a request again: the retries are
      // looked at meanwhile.
      pollfd archive{restic->stdout_pipe.get(), POLLIN, 0};
      const int ready = ::poll(&archive, 1, restore_retry_look_ms);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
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
  retries->restic_ending();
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

  if (gave_up) return std::unexpected(*retries->watch.gave_up());
  if (request.cancelled()) return std::unexpected(std::string("The restore was cancelled."));

  if (!request.listing.files.empty()) {
    const std::uint64_t matching = restore_listed_files_present(request);
    if (matching < request.listing.files.size()) {
      std::string detail;
      for (const std::string_view text : {restic_first_line(restic_errors), restic_first_line(tar_text)}) {
        if (text.empty()) continue;
        if (!detail.empty()) detail.push_back(' ');
        detail.append(text);
      }
      if (!restic_errors.empty() || !tar_text.empty()) {
        log("A restore did not unpack every file. restic: {} tar: {}", core::unicode::trim_white_space(restic_errors),
            core::unicode::trim_white_space(tar_text));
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

  return put_restored_folder_in_place(request.scratch, request.server_dir);
}

}  // namespace vantrel::supervisor::restic
