#include "supervisor/files/write_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view contents) {
  auto opened = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(opened.error());
  unique_fd file = std::move(*opened);
  while (!contents.empty()) {
    ssize_t written = ::write(file.get(), contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(file.release()) != 0) return std::unexpected(errno);
  return {};
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += std::to_string(::getpid());
  name += ".tmp";
  return target.parent_path() / name;
}

namespace {

// Flushes the folder entry of a rename, so the new name survives a power cut. A file system
// that cannot sync folders (some network ones) is not a failure of the write.
void sync_folder(const std::filesystem::path& folder) {
  unique_fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

std::expected<void, int> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                               AtomicWriteOptions options) {
  return write_file_atomically_through(target, atomic_temporary_path(target), contents, options);
}

std::expected<void, int> write_file_atomically_through(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view contents, AtomicWriteOptions options) {
  auto written = write_file_atomically_through_detailed(target, temporary, contents, options);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomically_through_detailed(const std::filesystem::path& target,
                                                                               const std::filesystem::path& temporary,
                                                                               std::string_view contents,
                                                                               AtomicWriteOptions options) {
  mode_t final_mode = options.mode & 07777;
  bool set_mode = options.rule == FileModeRule::exactly;
  if (options.rule == FileModeRule::keep_existing) {
    // The name itself: a link there is replaced by the rename, and where it leads is none
    // of the writer's business (it may not even be reachable).
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
      if (S_ISREG(existing.st_mode)) {
        final_mode = existing.st_mode & 07777;
        set_mode = true;
      }
    } else if (errno != ENOENT) {
      return std::unexpected(AtomicWriteFailure{errno, false});
    }
  }

  // A temporary of this process left by an earlier failed attempt is ours to replace.
  ::unlink(temporary.c_str());
  const mode_t create_mode = set_mode ? 0600 : final_mode;
  unique_fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!file) return std::unexpected(AtomicWriteFailure{errno, false});

  auto fail = [&](int error, bool renaming = false) -> std::expected<void, AtomicWriteFailure> {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(AtomicWriteFailure{error, renaming});
  };
  if (set_mode && ::fchmod(file.get(), final_mode) != 0) return fail(errno);
  if (!write_all(file.get(), contents)) return fail(errno != 0 ? errno : EIO);
  if (options.durable && ::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno, true);
  if (options.durable) sync_folder(target.parent_path());
  return {};
}

namespace {

// Links followed at most on the way to a user's file, as the kernel follows them.
constexpr int user_file_link_limit = 40;

std::string user_file_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

}  // namespace

std::expected<std::filesystem::path, std::string> user_file_destination(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int links = 0;; ++links) {
    struct stat seen {};
    if (::lstat(at.c_str(), &seen) != 0) {
      const int error = errno;
      // No link at the name: the file is written there, or the write says why not.
      if (links == 0) return path;
      const auto refused = [&](std::string_view why) {
        return std::unexpected(fmt::format("{} is a link to {}, {}", user_file_text(path), user_file_text(at), why));
      };
      if (error != ENOENT && error != ENOTDIR) {
        return refused(fmt::format("which cannot be examined: {}", file_error_text(error)));
      }
      // Nothing at the end of the link: the file is made there, in a folder that exists.
      struct stat folder {};
      const std::filesystem::path parent = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
      if (::stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) return at;
      return refused("whose folder does not exist");
    }
    if (!S_ISLNK(seen.st_mode)) {
      if (links == 0 || S_ISREG(seen.st_mode)) return at;
      return std::unexpected(fmt::format("{} is a link to {}, which is {}, not a file", user_file_text(path),
                                         user_file_text(at), irregular_entry_kind(at).value_or("not a file")));
    }
    if (links == user_file_link_limit) {
      return std::unexpected(fmt::format("{} is a link that leads round a loop of links", user_file_text(path)));
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(at, error);
    if (error) {
      return std::unexpected(
          fmt::format("{} is a link that cannot be read: {}", user_file_text(path), error.message()));
    }
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

std::expected<void, std::string> write_user_file(const std::filesystem::path& path, std::string_view contents) {
  auto destination = user_file_destination(path);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (auto written = write_file_atomically(*destination, contents); !written) {
    return std::unexpected(file_error_text(written.error()));
  }
  return {};
}

void remove_stale_atomic_temporaries(const std::filesystem::path& folder, std::string_view target_name) {
  // Appended piece by piece: GCC 12 warns of an impossible copy size for "." + name + ".".
  std::string prefix = ".";
  prefix.append(target_name).push_back('.');
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().native();
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // still running
    ::unlink(entry.path().c_str());
  }
}

}  // namespace vantrel::supervisor
