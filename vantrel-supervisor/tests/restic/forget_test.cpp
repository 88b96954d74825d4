#include "supervisor/restic/forget.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/child_lines.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using core::backup::Retention;
using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_of_file(const fs::path& path) {
  return fs::exists(path) ? lines_of(test::read_file(path)) : std::vector<std::string>{};
}

TEST(ResticForgetArgs, AddsAKeepOptionForEachCountPresentInTheOrderLastHourlyDaily) {
  struct Case {
    Retention keep;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, {"forget", "--prune"}},
      {{7, std::nullopt, 30}, {"forget", "--prune", "--keep-last", "7", "--keep-daily", "30"}},
      {{1, 24, 7}, {"forget", "--prune", "--keep-last", "1", "--keep-hourly", "24", "--keep-daily", "7"}},
      {{std::nullopt, 0, std::nullopt}, {"forget", "--prune", "--keep-hourly", "0"}},
      {{4294967295u, std::nullopt, std::nullopt}, {"forget", "--prune", "--keep-last", "4294967295"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restic_forget_args(c.keep), c.args);
}

TEST(ResticForget, RunsTheCommandLineAndWritesResticsLinesToTheBackupLog) {
  TempDir dir;
  test::write_executable(dir / "restic",
                         "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                         "echo 'Applying Policy: keep 7 latest snapshots'\necho 'nothing to prune' >&2\nexit 0\n");
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/r";
  config.password = "pw";
  std::expected<ResticOutput, std::string> forgot;
  const std::string log = test::capture_stderr([&] {
    forgot = restic_forget(config, {7, std::nullopt, 30}, "s1", restic_never_cancelled);
  });
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_EQ(forgot->exit_code, 0);
  EXPECT_EQ(lines_of_file(dir / "calls"), std::vector<std::string>{"forget --prune --keep-last 7 --keep-daily 30"});
  const std::regex stamped(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[backup s1\] (.*))");
  std::vector<std::string> logged;
  for (const auto& line : lines_of(log)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
    logged.push_back(match[1]);
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"Applying Policy: keep 7 latest snapshots", "nothing to prune"}));
}

TEST(ResticForget, AnAddressRefusedIsTheRunnersError) {
  ResticConfig config;
  config.program = "restic";
  config.repository = "s3:bucket";
  auto forgot = restic_forget(config, {}, "s1", restic_never_cancelled);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "The backup repository's address is not one Vantrel uses.");
}

// Real locks: a backup of a large folder is caught while it holds its lock on the
// repository.
class ResticForgetWithLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    test::restic_init_repository(config);
    test::make_sparse_folder(scratch / "world", std::uint64_t{1} << 30, 4);
    // Every command of the code under test goes through this wrapper, which notes it.
    test::write_executable(scratch / "restic",
                           "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + calls().string() + "\"\nexec restic \"$@\"\n");
  }

  fs::path calls() const { return scratch / "calls"; }
  fs::path locks() const { return server.data_dir() / "repo" / "locks"; }
  bool locked() const { return fs::exists(locks()) && !fs::is_empty(locks()); }

  struct RunningBackup {
    std::shared_ptr<ChildHandle> process;
    unique_fd progress;  // restic's --json lines
  };

  // Starts a backup (with `wrapper` in front of restic, when given) and gives it once it
  // is reading the folder, long after it took its lock.
  RunningBackup backup_holding_its_lock(std::vector<std::string> wrapper = {}) {
    ChildCommand command = restic_command(config, {"backup", "--json", (scratch / "world").string()});
    if (!wrapper.empty()) {
      wrapper.insert(wrapper.end(), command.args.begin(), command.args.end());
      command.args = std::move(wrapper);
      command.program = command.args.front();
      command.args.erase(command.args.begin());
    }
    command.stderr_mode = Stdio::null;
    auto child = spawn_child(std::move(command));
    if (!child) throw std::runtime_error("backup did not start");
    test::LineReader lines(child->stdout_pipe.get());
    while (true) {
      auto line = lines.next();
      if (!line) throw std::runtime_error("backup ended before it read anything");
      auto status = nlohmann::json::parse(*line, nullptr, false);
      if (status.is_object() && status.value("bytes_done", std::uint64_t{0}) > 0) break;
    }
    if (!locked()) throw std::runtime_error("backup holds no lock");
    return RunningBackup{child->handle, std::move(child->stdout_pipe)};
  }

  std::expected<ResticOutput, std::string> forget_last_one(std::string& log) {
    ResticConfig wrapped = config;
    wrapped.program = (scratch / "restic").string();
    std::expected<ResticOutput, std::string> forgot;
    log = test::capture_stderr([&] {
      forgot = restic_forget(wrapped, {1, std::nullopt, std::nullopt}, "s1", restic_never_cancelled);
    });
    return forgot;
  }

  static std::size_t stale_lock_lines(const std::string& log) {
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[backup s1\] The backup repository is locked by this computer from a previous run; removing the stale lock and retrying\.)");
    std::size_t count = 0;
    for (const auto& one : lines_of(log)) count += std::regex_match(one, line) ? 1 : 0;
    return count;
  }

  test::RestServer server;
  TempDir scratch;
  ResticConfig config = test::rest_restic_config(server, "repo", scratch / "cache");
};

TEST_F(ResticForgetWithLocks, TheLockOfAKilledBackupIsClearedAndForgetRunsAgain) {
  auto [backup, progress] = backup_holding_its_lock();
  backup->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  ASSERT_TRUE(backup->wait());
  ASSERT_TRUE(locked());

  std::string log;
  auto forgot = forget_last_one(log);
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_EQ(forgot->exit_code, 0) << forgot->stderr_text;
  EXPECT_EQ(stale_lock_lines(log), 1u) << log;
  EXPECT_EQ(lines_of_file(calls()),
            (std::vector<std::string>{"forget --prune --keep-last 1", "unlock", "forget --prune --keep-last 1"}));
  EXPECT_EQ(test::read_file(calls()).find("--remove-all"), std::string::npos);
  EXPECT_FALSE(locked());
}

TEST_F(ResticForgetWithLocks, TheLiveLockOfAStoppedRunIsNotStaleAndItsFailureIsReturned) {
  auto [backup, progress] = backup_holding_its_lock();
  backup->with_live_pid([](pid_t pid) { return ::kill(pid, SIGSTOP); });
  const auto held = *fs::directory_iterator(locks());

  std::string log;
  auto forgot = forget_last_one(log);
  // Looked at before the run goes on: a resumed restic renews its lock under a new name.
  const bool lock_kept = fs::exists(held.path());
  backup->with_live_pid([](pid_t pid) { return ::kill(pid, SIGCONT); });

  // The backup's restic still runs: its lock is not called stale, nothing is unlocked, and
  // forget is not run again.
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_NE(forgot->exit_code, 0);
  EXPECT_NE(forgot->stderr_text.find("already locked"), std::string::npos) << forgot->stderr_text;
  EXPECT_EQ(stale_lock_lines(log), 0u) << log;
  EXPECT_EQ(lines_of_file(calls()), std::vector<std::string>{"forget --prune --keep-last 1"});
  EXPECT_TRUE(lock_kept);

  test::LineReader rest(progress.get());
  while (rest.next()) {
  }
  auto status = backup->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ResticForgetWithLocks, ALockOfAnotherComputerIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a host name of its own needs a UTS namespace, which needs root";
  auto [backup, progress] =
      backup_holding_its_lock({"unshare", "-u", "sh", "-c", "hostname other-computer && exec \"$0\" \"$@\"", "restic"});
  backup->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  ASSERT_TRUE(backup->wait());

  std::string log;
  auto forgot = forget_last_one(log);
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_NE(forgot->exit_code, 0);
  EXPECT_NE(forgot->stderr_text.find("on other-computer"), std::string::npos) << forgot->stderr_text;
  EXPECT_EQ(stale_lock_lines(log), 0u) << log;
  EXPECT_EQ(lines_of_file(calls()), std::vector<std::string>{"forget --prune --keep-last 1"});
  EXPECT_TRUE(locked());
}

}  // namespace
}  // namespace vantrel::supervisor::restic
