#include "supervisor/files/write_all.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

// A socket pair whose send buffer is small, so that sends come back short.
struct WriteAllSocketPair {
  unique_fd a;
  unique_fd b;
  WriteAllSocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = unique_fd(fds[0]);
    b = unique_fd(fds[1]);
    const int small = 4096;
    (void)::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
};

TEST(SocketWriteAll, SendsEveryByteThroughShortSends) {
  WriteAllSocketPair pair;
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (;;) {
      const ssize_t n = ::read(pair.b.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(socket_write_all(pair.a.get(), bytes).has_value());
  pair.a.reset();
  reader.join();
  EXPECT_EQ(received, bytes);
}

// A peer that is gone is an error, not a signal that ends the process.
TEST(SocketWriteAll, APeerThatLeftIsAnErrorWithoutSigpipe) {
  WriteAllSocketPair pair;
  pair.b.reset();
  auto sent = socket_write_all(pair.a.get(), "hello");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Broken pipe");
  EXPECT_TRUE(socket_write_all(pair.a.get(), "").has_value()) << "nothing to send is no failure";
}

}  // namespace
}  // namespace vantrel::supervisor
