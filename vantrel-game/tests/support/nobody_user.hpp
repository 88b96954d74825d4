// Running a test's child as the unprivileged user "nobody": the runner refuses to work as
// the administrator, and CI runs the tests as root.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vantrel::test {

inline constexpr uid_t kNobody = 65534;

// A pre-exec hook: drops the child's supplementary groups, then its group and user ids, to
// nobody. It runs between fork and exec, so it makes raw system calls only; it returns 0
// or the errno of the call that failed.
int drop_to_nobody(std::intptr_t) noexcept;

}  // namespace vantrel::test
