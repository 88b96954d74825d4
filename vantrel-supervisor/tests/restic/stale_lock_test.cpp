#include "supervisor/restic/stale_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>

#include "support/child_lines.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What restic 0.18 prints when a backup finds the repository locked.
std::string lock_message(std::string_view pid, std::string_view host) {
  return "repo already locked, waiting up to 0s for the lock\n"
         "unable to create lock in backend: repository is already locked by PID " +
         std::string(pid) + " on " + std::string(host) +
         " by root (UID 0, GID 0)\nlock was created at 2025-06-01 10:00:00 (1.5s ago)\nstorage ID 1a2b3c4d\n"
         "the `unlock` command can be used to remove stale locks\n";
}

TEST(ResticLockedByThisHost, ReadsTheProcessAndHostOfTheLockMessage) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string stdout_text;
    std::string host;
    bool stale;
  };
  const Case cases[] = {
      {"this host", lock_message("4242", "vm"), "", "vm", true},
      {"host in other letter case", lock_message("4242", "Build-Box"), "", "bUILD-bOX", true},
      {"message on the output stream", "", lock_message("7", "vm"), "vm", true},
      {"another host", lock_message("4242", "other-computer"), "", "vm", false},
      {"a longer host name", lock_message("4242", "vm.local"), "", "vm", false},
      {"no digits after the pid words", lock_message("", "vm"), "", "vm", false},
      {"letters in the pid", lock_message("12ab", "vm"), "", "vm", false},
      {"spaces around the pid", "already locked by pid  12  on vm\n", "", "vm", true},
      {"the last pid words count", "already locked by pid x by pid 12 on vm\n", "", "vm", true},
      {"only unable to create lock", "unable to create lock in backend: load <lock/1a2b>: EOF\n", "", "vm", false},
      {"no host after the pid", "repository is already locked by PID 12\n", "", "vm", false},
      {"host at the very end", "repository is already locked by PID 12 on vm", "", "vm", true},
      {"unknown host name of ours", lock_message("4242", "vm"), "", "", false},
      {"no lock at all", "Fatal: wrong password or no key found\n", "", "vm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restic_locked_by_this_host(ResticOutput{c.stdout_text, c.stderr_text, 11, std::nullopt}, c.host),
              c.stale);
  }
}

// A process id no process has: above the highest the kernel gives.
constexpr std::string_view kNoProcess = "99999999";

// A program that waits, started under the file name `name` and given once it runs it.
struct WaitingProgram {
  WaitingProgram(const TempDir& dir, const std::string& name) : path(dir / name) {
    fs::copy_file("/bin/sleep", path);
    ChildCommand command;
    command.program = path.string();
    command.args = {"600"};
    auto started = spawn_child(std::move(command));
    if (!started) throw std::runtime_error("the waiting program did not start");
    process = std::move(started->handle);
    // Until exec has loaded it, the child is still this test's program.
    const std::string exe = "/proc/" + std::to_string(process->pid()) + "/exe";
    if (!test::eventually([&] {
          std::error_code error;
          return fs::read_symlink(exe, error) == path;
        })) {
      throw std::runtime_error("the waiting program was not loaded");
    }
  }
  WaitingProgram(const WaitingProgram&) = delete;
  WaitingProgram& operator=(const WaitingProgram&) = delete;
  ~WaitingProgram() {
    process->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)process->wait();
  }
  [[nodiscard]] std::string pid() const { return std::to_string(process->pid()); }

  fs::path path;
  std::shared_ptr<ChildHandle> process;
};

TEST(ResticLockHolderRunning, OnlyAResticThatStillRunsHoldsItsLock) {
  TempDir dir;
  const WaitingProgram restic(dir, "restic");
  const WaitingProgram other(dir, "game-server");
  struct Case {
    const char* name;
    std::string pid;
    std::string program;
    bool running;
  };
  const Case cases[] = {
      {"a running restic", restic.pid(), "restic", true},
      {"a running restic, another configured", restic.pid(), "/opt/tools/backup-tool", true},
      {"the configured program under its own name", other.pid(), (dir / "game-server").string(), true},
      {"another program on the process id", other.pid(), "restic", false},
      {"this test's own process", std::to_string(::getpid()), "restic", false},
      {"no process", std::string(kNoProcess), "restic", false},
      {"past the process id type", "99999999999999999999", "restic", false},
      {"zero", "0", "restic", false},
      {"no digits", "", "restic", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restic_lock_holder_running(c.pid, c.program), c.running);
  }
}

TEST(ResticOutputSaysLocked, AnyAlreadyLockedMessageIsABusyRepository) {
  EXPECT_TRUE(restic_output_says_locked(lock_message("12", "other-computer")));
  EXPECT_TRUE(restic_output_says_locked("restic backup failed: repository is ALREADY LOCKED exclusively by PID 1"));
  EXPECT_FALSE(restic_output_says_locked("unable to create lock in backend: load <lock/1a2b>: EOF"));
  EXPECT_FALSE(restic_output_says_locked("Fatal: wrong password or no key found"));
}

constexpr std::string_view stale_lock_line =
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[backup s1\] The backup repository is locked by this computer from a previous run; removing the stale lock and retrying\.)";

// A stand-in restic that records its arguments and fails as `unlock` may.
ResticConfig recording_stand_in(const TempDir& dir, int exit_code) {
  test::write_executable(dir / "restic", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls\"\nexit " +
                                             std::to_string(exit_code) + "\n");
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/r";
  config.password = "pw";
  config.host_name = "VM";
  return config;
}

TEST(ClearStaleResticLock, UnlocksALockOfThisComputerWhateverUnlockAnswers) {
  TempDir dir;
  const ResticConfig config = recording_stand_in(dir, 1);
  std::expected<bool, std::string> cleared;
  const std::string log = test::capture_stderr([&] {
    cleared = clear_stale_restic_lock(config, ResticOutput{"", lock_message(kNoProcess, "vm"), 11, std::nullopt}, "s1",
                                      restic_never_cancelled);
  });
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(test::read_file(dir / "calls"), "unlock\n");
  EXPECT_TRUE(std::regex_match(log, std::regex(std::string(stale_lock_line) + "\n"))) << log;
}

TEST(ClearStaleResticLock, TheLockOfAResticOfThisComputerThatStillRunsIsNotStale) {
  TempDir dir;
  const ResticConfig config = recording_stand_in(dir, 0);
  const WaitingProgram holder(dir, "restic-holding-the-lock");
  std::expected<bool, std::string> cleared;
  const std::string log = test::capture_stderr([&] {
    cleared = clear_stale_restic_lock(config, ResticOutput{"", lock_message(holder.pid(), "vm"), 11, std::nullopt},
                                      "s1", restic_never_cancelled);
  });
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST(ClearStaleResticLock, AnyOtherFailureRunsAndWritesNothing) {
  TempDir dir;
  const ResticConfig config = recording_stand_in(dir, 0);
  for (const std::string& failure : {lock_message("99", "other"), std::string("Fatal: unable to open config file\n")}) {
    std::expected<bool, std::string> cleared;
    const std::string log = test::capture_stderr([&] {
      cleared =
          clear_stale_restic_lock(config, ResticOutput{"", failure, 1, std::nullopt}, "s1", restic_never_cancelled);
    });
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(*cleared);
    EXPECT_EQ(log, "");
  }
  EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST(ClearStaleResticLock, UnlockThatCannotRunIsAnError) {
  TempDir dir;
  ResticConfig config = recording_stand_in(dir, 0);
  config.program = (dir / "missing").string();
  std::expected<bool, std::string> cleared;
  (void)test::capture_stderr([&] {
    cleared = clear_stale_restic_lock(config, ResticOutput{"", lock_message(kNoProcess, "vm"), 11, std::nullopt}, "s1",
                                      restic_never_cancelled);
  });
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "restic could not be started: No such file or directory");
}

}  // namespace
}  // namespace vantrel::supervisor::restic
