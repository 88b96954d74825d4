#include "game/storage/storage_move.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "game/runner/folder/save_mounts.hpp"
#include "game/storage/install_entries.hpp"
#include "game/storage/storage_report.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::storage {
namespace {

namespace fs = std::filesystem;

constexpr auto kMoveReportSpacing = std::chrono::milliseconds(200);
constexpr std::size_t kMoveCopyChunk = std::size_t{1} << 20;
constexpr std::size_t kMoveBufferBytes = std::size_t{256} << 10;

constexpr std::string_view kPreparingLabel = "Preparing to move...";
constexpr std::string_view kCleaningLabel = "Cleaning up the old location...";
constexpr std::string_view kFinishingLabel = "Finishing up...";

struct MoveProgress {
  const MoveReport& report;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::chrono::steady_clock::time_point last_report;

  void send(std::string_view label) {
    if (report) report(move_percent(done, total), label);
    last_report = std::chrono::steady_clock::now();
  }

  // Copy progress goes out at most once per spacing; everything else always does.
  void file_copied(std::uint64_t bytes, std::string_view label) {
    done += bytes;
    if (std::chrono::steady_clock::now() - last_report >= kMoveReportSpacing) send(label);
  }
};

// The copy of one entry across file systems, and what it made at the destination so that
// a copy that fails can take it away again.
struct EntryCopy {
  MoveProgress& progress;
  std::string_view label;
  // The topmost paths this copy created: everything below one of them is the copy's own.
  std::vector<fs::path> created;
  // Scratch for file systems the kernel cannot copy between directly; allocated on first use.
  std::unique_ptr<char[]> buffer;

  void undo() {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      std::error_code ignored;
      fs::remove_all(*it, ignored);
    }
    created.clear();
  }
};

std::string move_error_text(int error) { return supervisor::os_error_text(error); }

fs::path absolute_move_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (text.starts_with('/')) return path;
  std::error_code error;
  const fs::path working = fs::current_path(error);
  if (error) return path;
  return working / path;
}

// True when `path` is `folder` or lies below it, component by component.
bool path_lies_within(const fs::path& path, const fs::path& folder) {
  fs::path at = path;
  while (true) {
    if (runner::path_components_equal(at, folder)) return true;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return false;
    at = std::move(parent);
  }
}

// Whether `to`, or the nearest folder above it that exists, is on the same file system as
// `from`.
bool move_within_one_device(const fs::path& from, const fs::path& to) {
  struct stat from_status {};
  if (::stat(from.c_str(), &from_status) != 0) return false;
  fs::path at = to;
  while (true) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) return status.st_dev == from_status.st_dev;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return false;
    at = std::move(parent);
  }
}

// Copies the rest of `in` to `out`: inside the kernel where it can, else through `buffer`.
// Error: errno.
std::expected<void, int> copy_file_bytes(int in, int out, EntryCopy& copy) {
  enum class Way { copy_range, send, read_write } way = Way::copy_range;
  while (true) {
    ssize_t n = 0;
    if (way == Way::copy_range) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kMoveCopyChunk, 0);
    } else if (way == Way::send) {
      n = ::sendfile(out, in, nullptr, kMoveCopyChunk);
    } else {
      if (!copy.buffer) copy.buffer = std::make_unique<char[]>(kMoveBufferBytes);
      n = ::read(in, copy.buffer.get(), kMoveBufferBytes);
      for (ssize_t written = 0; n > 0 && written < n;) {
        const ssize_t w = ::write(out, copy.buffer.get() + written, static_cast<std::size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(w < 0 ? errno : EIO);
        written += w;
      }
    }
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Both ways are taken from the current file positions, so a change of way loses nothing.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (way == Way::copy_range && unsupported) {
      way = Way::send;
    } else if (way == Way::send && unsupported) {
      way = Way::read_write;
    } else {
      return std::unexpected(errno);
    }
  }
}

// Creates `target` for writing without following a link there. `created` tells whether
// the file is new (rather than one already there that gets overwritten).
std::expected<supervisor::unique_fd, int> open_copy_target(const fs::path& target, bool& created) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  for (int attempt = 0; attempt < 2; ++attempt) {
    supervisor::unique_fd out(::open(target.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (out) {
      created = true;
      return out;
    }
    if (errno != EEXIST) return std::unexpected(errno);
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0) return std::unexpected(errno);
    if (S_ISLNK(status.st_mode)) {
      // A link where the file goes: writing through it would land outside the
      // destination. The link itself holds no data, so it makes way for the file.
      if (::unlink(target.c_str()) != 0) return std::unexpected(errno);
      continue;
    }
    supervisor::unique_fd existing(::open(target.c_str(), kFlags | O_TRUNC));
    if (!existing) return std::unexpected(errno);
    created = false;
    return existing;
  }
  return std::unexpected(EEXIST);
}

std::expected<void, std::string> copy_move_path(EntryCopy& copy, const fs::path& source, const fs::path& target,
                                                bool inside_created);

std::expected<void, std::string> copy_move_file(EntryCopy& copy, const fs::path& source, const fs::path& target,
                                                bool inside_created) {
  supervisor::unique_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(move_error_text(errno));
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return std::unexpected(move_error_text(errno));
  bool created = false;
  auto out = open_copy_target(target, created);
  if (!out) return std::unexpected(move_error_text(out.error()));
  if (created && !inside_created) copy.created.push_back(target);
  if (auto copied = copy_file_bytes(in.get(), out->get(), copy); !copied) {
    return std::unexpected(move_error_text(copied.error()));
  }
  if (::fchmod(out->get(), status.st_mode & 07777) != 0) return std::unexpected(move_error_text(errno));
  if (::close(out->release()) != 0) return std::unexpected(move_error_text(errno));
  copy.progress.file_copied(static_cast<std::uint64_t>(status.st_size), copy.label);
  return {};
}

// A link is made again with the same target text, never followed: a relative link keeps
// pointing where it did inside the moved tree.
std::expected<void, std::string> copy_move_link(EntryCopy& copy, const fs::path& source, const fs::path& target,
                                                bool inside_created) {
  std::error_code error;
  const fs::path link_text = fs::read_symlink(source, error);
  if (error) return std::unexpected(error.message());
  if (::symlink(link_text.c_str(), target.c_str()) == 0) {
    if (!inside_created) copy.created.push_back(target);
    return {};
  }
  const int failure = errno;
  struct stat status {};
  if (failure != EEXIST || ::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    return std::unexpected(move_error_text(failure));
  }
  // A link an earlier run left: replaced, as files of the same name are overwritten.
  if (::unlink(target.c_str()) != 0 || ::symlink(link_text.c_str(), target.c_str()) != 0) {
    return std::unexpected(move_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> copy_move_folder(EntryCopy& copy, const fs::path& source, const fs::path& target,
                                                  bool inside_created) {
  bool made = false;
  if (::mkdir(target.c_str(), 0777) == 0) {
    made = true;
  } else {
    const int failure = errno;
    struct stat status {};
    if (failure != EEXIST) return std::unexpected(move_error_text(failure));
    if (::stat(target.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return std::unexpected(move_error_text(EEXIST));
    }
  }
  if (made && !inside_created) copy.created.push_back(target);

  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error.message());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error.message());
    const fs::path name = entries->path().filename();
    if (auto copied = copy_move_path(copy, source / name, target / name, inside_created || made); !copied) {
      return copied;
    }
  }
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> copy_move_path(EntryCopy& copy, const fs::path& source, const fs::path& target,
                                                bool inside_created) {
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) return std::unexpected(move_error_text(errno));
  if (S_ISLNK(status.st_mode)) return copy_move_link(copy, source, target, inside_created);
  if (S_ISREG(status.st_mode)) return copy_move_file(copy, source, target, inside_created);
  if (S_ISDIR(status.st_mode)) return copy_move_folder(copy, source, target, inside_created);
  // A socket file holds no data: it names a listener, which makes a new one where it
  // runs next. A stale one a game left behind must not hold the whole entry back.
  if (S_ISSOCK(status.st_mode)) return {};
  // Removing the source afterwards would lose this entry for good, so the entry stays.
  return std::unexpected(fmt::format("{} is a pipe or device file, which cannot be copied", source.string()));
}

std::expected<void, std::string> remove_move_source(const fs::path& source) {
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) return std::unexpected(move_error_text(errno));
  if (S_ISDIR(status.st_mode)) {
    std::error_code error;
    fs::remove_all(source, error);
    if (error) return std::unexpected(error.message());
    return {};
  }
  if (::unlink(source.c_str()) != 0) return std::unexpected(move_error_text(errno));
  return {};
}

}  // namespace

std::uint32_t move_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = std::round(static_cast<double>(done) / static_cast<double>(total) * 100.0);
  if (!(percent < 100.0)) return 100;
  return percent > 0.0 ? static_cast<std::uint32_t>(percent) : 0;
}

std::expected<void, std::string> move_storage(std::string_view from_text, std::string_view to_text,
                                              const MoveReport& report) {
  const fs::path from = absolute_move_path(from_text);
  const fs::path to = absolute_move_path(to_text);
  if (runner::path_components_equal(from, to)) return {};
  for (const InstallEntry& entry : kInstallEntries) {
    if (path_lies_within(to, from / entry.name)) {
      return std::unexpected(std::string("Choose a folder outside the current installation."));
    }
  }
  const bool one_device = move_within_one_device(from, to);

  MoveProgress progress{report, 0, 0, std::chrono::steady_clock::now()};
  std::array<std::uint64_t, kInstallEntries.size()> sizes{};
  for (std::size_t i = 0; i < kInstallEntries.size(); ++i) {
    sizes[i] = directory_size(from / kInstallEntries[i].name);
    progress.total += sizes[i];
  }
  progress.send(kPreparingLabel);

  std::error_code created_error;
  fs::create_directories(to, created_error);
  if (created_error) {
    return std::unexpected(fmt::format("Could not create {}: {}", to.string(), created_error.message()));
  }

  std::vector<std::string> failures;
  for (std::size_t i = 0; i < kInstallEntries.size(); ++i) {
    const InstallEntry& entry = kInstallEntries[i];
    const fs::path source = from / entry.name;
    const fs::path target = to / entry.name;
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0) continue;
    progress.send(entry.move_label);

    struct stat target_status {};
    if (one_device && ::lstat(target.c_str(), &target_status) != 0) {
      if (::rename(source.c_str(), target.c_str()) == 0) {
        progress.done += sizes[i];
        progress.send(entry.move_label);
        continue;
      }
      if (errno != EXDEV) {
        failures.push_back(fmt::format("{}: {}", entry.name, move_error_text(errno)));
        continue;
      }
    }

    EntryCopy copy{progress, entry.move_label, {}, nullptr};
    if (auto copied = copy_move_path(copy, source, target, false); !copied) {
      copy.undo();
      failures.push_back(fmt::format("{}: {}", entry.name, copied.error()));
      continue;
    }
    progress.send(kCleaningLabel);
    if (auto removed = remove_move_source(source); !removed) {
      failures.push_back(fmt::format("{}: {}", entry.name, removed.error()));
    }
  }

  if (!failures.empty()) {
    std::string lines;
    for (const std::string& failure : failures) {
      if (!lines.empty()) lines += '\n';
      lines += failure;
    }
    return std::unexpected(fmt::format(
        "Some items could not be moved:\n{}\n\nRetry the move with the same destination folder to resume \u2014 items "
        "that already moved are skipped.",
        lines));
  }
  progress.done = progress.total;
  progress.send(kFinishingLabel);
  return {};
}

}  // namespace vantrel::game::storage
