#include "game/host/instance/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/env_text.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

// sun_path holds 108 bytes, the terminating zero included.
constexpr std::size_t kSocketPathLimit = 108;

std::string host_folder_shown(const fs::path& folder) { return core::unicode::to_valid_utf8(folder.native()); }

// mkdir -p with mode 0700 for every folder it makes.
int host_make_folders(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Far more than a process id takes.
constexpr std::uint64_t kLargestIdFile = 4096;

void remove_file_if_ours(const fs::path& path) {
  auto text = supervisor::read_record_file(path, kLargestIdFile);
  if (!text) return;
  if (core::unicode::trim_white_space(*text) == std::to_string(::getpid())) (void)::unlink(path.c_str());
}

}  // namespace

HostFolderEnvironment host_folder_environment() {
  return HostFolderEnvironment{supervisor::env_text("VANTREL_HOST_DIR"), supervisor::env_text("XDG_RUNTIME_DIR"),
                               supervisor::env_text("HOME")};
}

std::expected<fs::path, std::string> choose_host_folder(const HostFolderEnvironment& env) {
  if (env.host_dir && !env.host_dir->empty()) return fs::path(*env.host_dir);
  if (env.runtime_dir && env.runtime_dir->starts_with('/')) return fs::path(*env.runtime_dir) / "vantrel-host";
  if (env.home && !env.home->empty()) {
    const fs::path state = fs::path(*env.home) / ".local/state/vantrel-host";
    if ((state / "host.sock").native().size() < kSocketPathLimit) return state;
    return fs::path(*env.home) / ".vantrel-host";
  }
  return std::unexpected(std::string("This computer has no home folder for the Vantrel host."));
}

std::expected<std::optional<supervisor::unique_fd>, std::string> try_host_lock(const fs::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    if (int error = host_make_folders(folder); error != 0) {
      return std::unexpected(
          fmt::format("The Vantrel host folder could not be created: {}", supervisor::os_error_text(error)));
    }
  }
  // The path itself, not what a link would lead to.
  if (::lstat(folder.c_str(), &status) != 0) {
    return std::unexpected(fmt::format("The Vantrel host folder cannot be read: {}", supervisor::os_error_text(errno)));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a folder this user owns, so the Vantrel host will not use it.",
                                       host_folder_shown(folder)));
  }
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("The Vantrel host folder could not be made private: {}", supervisor::os_error_text(errno)));
  }
  const fs::path lock_path = folder / "host.lock";
  // A lock file cannot be renamed into place (another host may hold the one there), so a
  // link at its name is refused rather than followed, like anything else but a file.
  auto lock = supervisor::open_regular_file(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!lock && (lock.error() == supervisor::not_regular_file || lock.error() == EISDIR)) {
    if (auto sentence = supervisor::not_regular_file_sentence(lock_path, "host folder")) {
      return std::unexpected(fmt::format("The host lock could not be opened: {}", *sentence));
    }
  }
  if (!lock) {
    return std::unexpected(
        fmt::format("The host lock could not be opened: {}", supervisor::os_error_text(lock.error())));
  }
  int result = 0;
  do {
    result = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::optional<supervisor::unique_fd>();
  return std::optional<supervisor::unique_fd>(std::move(*lock));
}

namespace {

// Written in place only when a regular file, or nothing, is at the name: a link there is
// not followed, and it, a pipe or a socket is left as it was, unwritten (the file is a
// courtesy to whoever looks, and a failure to write it is no failure of the host).
void write_id_file(const fs::path& path) {
  auto file = supervisor::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (file) (void)supervisor::write_all(file->get(), std::to_string(::getpid()));
}

}  // namespace

void write_pid_file(const fs::path& folder) { write_id_file(folder / "host.pid"); }

void write_waiting_file(const fs::path& folder) { write_id_file(folder / "host.waiting"); }

void remove_pid_file_if_ours(const fs::path& folder) { remove_file_if_ours(folder / "host.pid"); }
void remove_waiting_file_if_ours(const fs::path& folder) { remove_file_if_ours(folder / "host.waiting"); }

}  // namespace vantrel::game::host
