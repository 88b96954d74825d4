#include "supervisor/children/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/child_lines.hpp"
#include "support/owned_fixture.hpp"

namespace vantrel::supervisor {
namespace {

using test::LineReader;
using test::test_program;

ChildCommand fixture(std::vector<std::string> args) {
  ChildCommand command;
  command.program = test_program("fixture_game_server");
  command.args = std::move(args);
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  return command;
}

// Blocks and ignores signals in this process for one test, and puts things back.
class SignalStateGuard {
 public:
  SignalStateGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~SignalStateGuard() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_int_ {};
  struct sigaction old_pipe_ {};
};

TEST(SpawnChild, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  SignalStateGuard blocked_and_ignored;
  auto child = spawn_child(fixture({"--print-signals", "--exit-on-eof"}));
  ASSERT_TRUE(child.has_value()) << os_error_text(child.error());
  LineReader out(child->stdout_pipe.get());
  EXPECT_EQ(out.next(), "sigblk 0000000000000000");
  EXPECT_EQ(out.next(), "sigign 0000000000000000");

  // And so a terminate request works although this thread blocks SIGTERM.
  ASSERT_EQ(::kill(child->handle->pid(), SIGTERM), 0);
  auto status = test::ended_within(*child->handle);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the child";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(SpawnChild, ChildInheritsOnlyItsStandardStreams) {
  // A descriptor someone in this process opened without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto child = spawn_child(fixture({"--print-fds", "--exit-on-eof"}));
  ASSERT_TRUE(child.has_value()) << os_error_text(child.error());
  for (int fd : {child->stdin_pipe.get(), child->stdout_pipe.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "this process's end of a pipe, descriptor " << fd;
  }
  LineReader out(child->stdout_pipe.get());
  EXPECT_EQ(out.next(), "fds 0 1 2");
  ::close(leaky);
  child->stdin_pipe.reset();
  ASSERT_TRUE(test::ended_within(*child->handle).has_value());
}

TEST(SpawnChild, ReportsWhyTheProgramCouldNotStart) {
  test::TempDir dir;
  auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "data\n";
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> working_dir;
    int error;
  };
  const Case cases[] = {
      {"/nonexistent/program", std::nullopt, ENOENT},
      {"no-such-program-anywhere", std::nullopt, ENOENT},
      {not_executable.string(), std::nullopt, EACCES},
      {"/bin/true", dir.path() / "missing-folder", ENOENT},
      {"", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    ChildCommand command;
    command.program = c.program;
    command.working_dir = c.working_dir;
    auto child = spawn_child(std::move(command));
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program << ": " << os_error_text(child.error());
  }
}

TEST(SpawnChild, LooksBareNamesUpInTheChildsPath) {
  ChildCommand command = fixture({"--exit-code", "7", "--exit-on-eof"});
  command.program = "fixture_game_server";
  command.env_changes["PATH"] = "/nonexistent:" + std::string(VANTREL_TEST_PROGRAMS);
  command.stdin_mode = Stdio::null;
  auto child = spawn_child(std::move(command));
  ASSERT_TRUE(child.has_value()) << os_error_text(child.error());
  auto status = test::ended_within(*child->handle);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(SpawnChild, RunsAFileWithoutInterpreterLineThroughTheShell) {
  test::TempDir dir;
  auto script = dir.path() / "start.sh";
  std::ofstream(script) << "echo started $1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ChildCommand command;
  command.program = script.string();
  command.args = {"fine"};
  auto output = capture_output(std::move(command));
  ASSERT_TRUE(output.has_value()) << os_error_text(output.error());
  EXPECT_EQ(output->stdout_text, "started fine\n");
}

TEST(SpawnChild, AppliesEnvironmentChangesAndWorkingFolder) {
  test::TempDir dir;
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo \"$VANTREL_TEST_SET|${HOME-unset}|$(pwd)\""};
  command.env_changes["VANTREL_TEST_SET"] = "value with spaces";
  command.env_changes["HOME"] = std::nullopt;
  command.working_dir = dir.path();
  auto output = capture_output(std::move(command));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, "value with spaces|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(SpawnChild, PreExecHookFailureFailsTheStart) {
  ChildCommand command;
  command.program = "/bin/true";
  command.pre_exec_hooks.push_back({[](std::intptr_t error) noexcept { return static_cast<int>(error); }, EPERM});
  auto child = spawn_child(std::move(command));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), EPERM);
}

TEST(CaptureOutput, CollectsBothStreamsAndTheStatus) {
  ChildCommand command;
  command.program = "/bin/sh";
  // More than a pipe holds on each stream, so reading only one would deadlock.
  command.args = {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"};
  auto output = capture_output(std::move(command));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, std::string(200000, 'o'));
  EXPECT_EQ(output->stderr_text, std::string(200000, 'e'));
  EXPECT_TRUE(WIFEXITED(output->wait_status));
  EXPECT_EQ(WEXITSTATUS(output->wait_status), 3);
}

TEST(CaptureOutput, StartsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        ChildCommand command;
        command.program = "/bin/echo";
        command.args = {std::to_string(t * 100 + i)};
        auto output = capture_output(std::move(command));
        if (output && output->stdout_text == std::to_string(t * 100 + i) + "\n") ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6 * 15);
}

TEST(ChildHandle, RefusesSignalsAfterCollection) {
  ChildCommand command;
  command.program = "/bin/true";
  auto child = spawn_child(std::move(command));
  ASSERT_TRUE(child.has_value());
  auto status = child->handle->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(child->handle->with_live_pid([](pid_t) { return 0; }), ESRCH);
  auto again = child->handle->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, status) << "the collected status stays available";
}

}  // namespace
}  // namespace vantrel::supervisor
