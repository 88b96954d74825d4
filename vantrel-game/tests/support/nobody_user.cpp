#include "support/nobody_user.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::test {

int drop_to_nobody(std::intptr_t) noexcept {
  // Groups first: once the user id is nobody, the groups can no longer be changed.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
  if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0) return errno;
  if (::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) return errno;
  return 0;
}

}  // namespace vantrel::test
