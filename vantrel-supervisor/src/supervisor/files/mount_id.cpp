#include "supervisor/files/mount_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace vantrel::supervisor {

std::uint64_t mount_id_of(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) return 0;
  return status.stx_mnt_id;
}

}  // namespace vantrel::supervisor
