// The per-user host folder and the single-instance lock held in it for the host's whole
// life, with the files that tell others which process holds or waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// Where the host lives, first match wins: VANTREL_HOST_DIR (unchanged); XDG_RUNTIME_DIR
// (absolute) + "/vantrel-host"; HOME + "/.local/state/vantrel-host", or HOME +
// "/.vantrel-host" when host.sock there would need 108 bytes or more. Error: "This
// computer has no home folder for the Vantrel host.".
struct HostFolderEnvironment {
  std::optional<std::string> host_dir;
  std::optional<std::string> runtime_dir;
  std::optional<std::string> home;
};
[[nodiscard]] HostFolderEnvironment host_folder_environment();
[[nodiscard]] std::expected<std::filesystem::path, std::string> choose_host_folder(const HostFolderEnvironment& env);

// One attempt at the lock: the folder made (0700) when missing, refused unless it is a
// folder (not a link) of this user, made private, then host.lock locked without
// waiting. The held lock's descriptor, none when another process holds it, or the
// failure message, which names anything but a regular file at host.lock (a link there
// is not followed).
[[nodiscard]] std::expected<std::optional<supervisor::unique_fd>, std::string> try_host_lock(
    const std::filesystem::path& folder);

// host.pid and host.waiting: this process's id in decimal, no line feed; a failure to
// write is not reported. Never written through a link: anything but a regular file at
// the name is left as it is, unwritten.
void write_pid_file(const std::filesystem::path& folder);
void write_waiting_file(const std::filesystem::path& folder);

// Remove host.pid (host.waiting) only while it is a file (not a link) holding this
// process's id.
void remove_pid_file_if_ours(const std::filesystem::path& folder);
void remove_waiting_file_if_ours(const std::filesystem::path& folder);

}  // namespace vantrel::game::host
