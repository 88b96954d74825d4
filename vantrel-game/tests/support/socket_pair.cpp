#include "support/socket_pair.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vantrel::test {

SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {supervisor::unique_fd(fds[0]), supervisor::unique_fd(fds[1])};
}

}  // namespace vantrel::test
