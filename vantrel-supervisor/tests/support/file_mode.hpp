// The permission bits of a file a test made or had written, for checking who may read or change it;
// the test fails with the path when the file is not there.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vantrel::test {

// The mode bits below the file type (permissions, set-id and sticky bits) of what `path`
// names, links followed.
[[nodiscard]] mode_t mode_of(const std::filesystem::path& path);
// The same of the entry `path` names itself, a symbolic link not followed, so that a link
// where a file or folder was expected cannot lend it its target's mode.
[[nodiscard]] mode_t link_mode_of(const std::filesystem::path& path);

}  // namespace vantrel::test
