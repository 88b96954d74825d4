#include "supervisor/process_engine/stdin_line.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

TEST(StdinLine, WritesTheCommandAndOneNewline) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(write_stdin_line(pipe->write_end.get(), "say hi"));
  ASSERT_TRUE(write_stdin_line(pipe->write_end.get(), "twice\n"));
  char bytes[64] = {};
  const ssize_t n = ::read(pipe->read_end.get(), bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)), "say hi\ntwice\n\n");
}

TEST(StdinLine, ClosedPipeFailsWithoutSigpipe) {
  // This test program keeps SIGPIPE's default action, which would end it.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  pipe->read_end.reset();
  EXPECT_FALSE(write_stdin_line(pipe->write_end.get(), "anyone?"));
  EXPECT_FALSE(write_stdin_line(pipe->write_end.get(), "still?"));
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left pending";
  EXPECT_FALSE(write_stdin_line(-1, "no pipe"));
}

}  // namespace
}  // namespace vantrel::supervisor
