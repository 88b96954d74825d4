// Which file or folder a path led to when staging looked at it: the same (device, inode)
// found again later is the same thing, whatever path reaches it now.
#pragma once

#include <sys/types.h>

namespace vantrel::supervisor::world_import {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace vantrel::supervisor::world_import
