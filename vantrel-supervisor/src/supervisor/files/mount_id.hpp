// Which mount an open file lies in: a bind mount of a folder of the same disk keeps the
// disk's device, and only the mount tells it from the folder it was mounted over.
#pragma once

#include <cstdint>

namespace vantrel::supervisor {

// The mount the file open at `fd` (any descriptor, O_PATH included) lies in, as statx's
// STX_MNT_ID gives it; 0 when the system does not tell.
[[nodiscard]] std::uint64_t mount_id_of(int fd);

// Two mounts are the same one, or one of them is not known.
[[nodiscard]] inline bool same_mount(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 || a == b; }

}  // namespace vantrel::supervisor
