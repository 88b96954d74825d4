// Which process holds the host lock, as the kernel's own table of file locks shows it. A
// starting host that finds the lock held by a host that does not answer names that
// process, so that the user knows what it waits for and what to end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantrel::game::host {

// The process that holds the flock of the folder's host.lock; none when the lock is free,
// the file or the kernel's table cannot be read, or the holder is not visible from here
// (another process id namespace).
[[nodiscard]] std::optional<pid_t> host_lock_holder(const std::filesystem::path& folder);

// The holder of the flock on the file with this device and inode in `table`, the text of
// /proc/locks. Lines of processes still waiting for a lock ("->") are no holders.
[[nodiscard]] std::optional<pid_t> flock_holder_in(std::string_view table, dev_t device, ino_t inode);

}  // namespace vantrel::game::host
