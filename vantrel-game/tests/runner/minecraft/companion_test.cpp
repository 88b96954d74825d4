#include "game/runner/minecraft/companion.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/thread.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using protocol::Companion;

// One companion on its own thread, as the Minecraft start runs it, with the run's flags in
// the test's hands.
class CompanionRun {
 public:
  ~CompanionRun() {
    run_ended->store(true);
    if (thread_) (void)thread_->join();
  }

  void start(Companion companion, std::chrono::milliseconds file_wait = kCompanionFileWait,
             std::vector<std::string> secrets = {}) {
    auto thread = supervisor::spawn_thread(
        supervisor::ThreadOptions{},
        [start = CompanionStart{.server_id = "srv-1",
                                .companion = std::move(companion),
                                .stop = stop,
                                .sink = collector_.sink(),
                                .run_ended = run_ended,
                                .secrets = std::make_shared<const std::vector<std::string>>(std::move(secrets)),
                                .file_wait = file_wait}]() mutable { companion_starter(std::move(start)); });
    ASSERT_TRUE(thread.has_value());
    thread_.emplace(std::move(*thread));
  }

  // True once the companion's thread has ended by itself within the long wait.
  bool ends() {
    return test::eventually([&] { return thread_->is_finished(); });
  }

  // The lines sent so far; every event but an error must be a host line of the server.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : collector_.events()) {
      if (std::holds_alternative<protocol::event::Error>(event)) continue;
      const auto* log = std::get_if<protocol::event::ServerLog>(&event);
      EXPECT_NE(log, nullptr);
      if (log == nullptr) continue;
      EXPECT_EQ(log->server_id, "srv-1");
      EXPECT_EQ(log->stream, "host");
      out.push_back(log->line);
    }
    return out;
  }

  bool wait_for_lines(std::size_t count) { return collector_.wait_for(count); }

  // The error events sent so far: "{code}: {message}" each.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& event : collector_.events()) {
      if (const auto* error = std::get_if<protocol::event::Error>(&event)) {
        EXPECT_EQ(error->server_id, "srv-1");
        out.push_back(error->code + ": " + error->message);
      }
    }
    return out;
  }

  supervisor::SharedFlag stop = supervisor::make_shared_flag();
  supervisor::SharedFlag run_ended = supervisor::make_shared_flag();

 private:
  testing::EventCollector collector_;
  std::optional<supervisor::ThreadHandle<void>> thread_;
};

Companion script_companion(const test::TempDir& dir, std::string_view body) {
  test::write_executable(dir / "companion.sh", std::string("#!/bin/sh\n") + std::string(body));
  return Companion{.label = "Geyser", .program = (dir / "companion.sh").string(), .cwd = dir.path().string()};
}

pid_t read_pid(const fs::path& file) {
  std::optional<std::string> text;
  test::eventually([&] {
    std::error_code error;
    if (!fs::exists(file, error)) return false;
    text = test::read_file(file);
    return !text->empty() && text->back() == '\n';
  });
  return text ? static_cast<pid_t>(std::stol(*text)) : 0;
}

TEST(CompanionProgram, WaitsForTheFloodgateKeyThenRunsInItsFolderAndForwardsItsLines) {
  test::TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "floodgate");
  CompanionRun run;
  Companion companion = script_companion(dir, "echo \"in $(pwd)\"\nprintf 'hello\\r\\n\\n   \\nworld\\n'\n");
  companion.cwd = (dir / "work").string();
  companion.wait_for = (dir / "floodgate/key.pem").string();
  run.start(companion);

  // The server makes its key a second after the start; nothing may happen before that.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(run.lines().empty());
  test::write_file(dir / "floodgate/key.pem", "key");
  ASSERT_TRUE(run.ends());
  const std::vector<std::string> expected = {
      "[Geyser] Floodgate key ready, starting Geyser",
      "[Geyser] in " + (dir / "work").string(),
      "[Geyser] hello",
      "[Geyser] world",
  };
  EXPECT_EQ(run.lines(), expected);
}

TEST(CompanionProgram, StartsWithoutItsFileOnceTheWaitIsOver) {
  test::TempDir dir;
  CompanionRun run;
  Companion companion = script_companion(dir, "echo started\n");
  companion.wait_for = (dir / "config").string();
  run.start(companion, std::chrono::milliseconds(600));
  ASSERT_TRUE(run.ends());
  EXPECT_EQ(run.lines(),
            (std::vector<std::string>{"[Geyser] config not found after 2min, starting Geyser", "[Geyser] started"}));
}

TEST(CompanionProgram, NothingStartsWhenTheRunEndsOrAStopComesWhileItWaits) {
  for (const bool by_stop : {true, false}) {
    test::TempDir dir;
    CompanionRun run;
    Companion companion = script_companion(dir, "touch ran\n");
    companion.wait_for = (dir / "key.pem").string();
    run.start(companion);
    (by_stop ? run.stop : run.run_ended)->store(true);
    ASSERT_TRUE(run.ends());
    EXPECT_TRUE(run.lines().empty());
    EXPECT_FALSE(fs::exists(dir / "ran"));
  }
}

// A companion that cannot be started also says which program, as every program started
// for a game does ("@program@" stands for the companion's program).
TEST(CompanionProgram, StartFailuresAndExitsAreReportedOnce) {
  struct Case {
    const char* what;
    std::string script;  // empty: the program does not exist
    std::string cwd;     // empty: the scratch folder
    std::vector<std::string> lines;
    std::string error{};  // the spawn_failed error's message, if one is sent
    bool executable = true;
  };
  const std::vector<Case> cases = {
      {"missing program",
       "",
       "",
       {"[Geyser] Failed to start: No such file or directory"},
       "could not start @program@: No such file or directory"},
      {"not executable",
       "echo never\n",
       "",
       {"[Geyser] Failed to start: Permission denied"},
       "could not start @program@: Permission denied",
       false},
      {"missing folder",
       "echo never\n",
       "/nonexistent/folder",
       {"[Geyser] Failed to start: its working folder /nonexistent/folder cannot be entered: No such file or "
        "directory"},
       "could not start @program@: its working folder /nonexistent/folder cannot be entered: No such file or "
       "directory"},
      {"exit code 3", "echo bye\nexit 3\n", "", {"[Geyser] bye", "[Geyser] Process exited with code 3"}},
      {"exit code 0", "echo bye\n", "", {"[Geyser] bye"}},
      {"killed by a signal", "kill -9 $$\n", "", {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    CompanionRun run;
    Companion companion =
        c.script.empty()
            ? Companion{.label = "Geyser", .program = (dir / "no-such-program").string(), .cwd = dir.path().string()}
            : script_companion(dir, c.script);
    if (!c.cwd.empty()) companion.cwd = c.cwd;
    if (!c.executable) fs::permissions(companion.program, fs::perms::owner_read | fs::perms::owner_write);
    run.start(companion);
    ASSERT_TRUE(run.ends()) << c.what;
    EXPECT_EQ(run.lines(), c.lines) << c.what;
    std::vector<std::string> errors;
    if (!c.error.empty()) {
      std::string message = c.error;
      message.replace(message.find("@program@"), std::string_view("@program@").size(), companion.program);
      errors.push_back("spawn_failed: " + message);
    }
    EXPECT_EQ(run.errors(), errors) << c.what;
  }
}

TEST(CompanionProgram, LinesAreCutAtTheLimitRepairedAndKeepNoSecret) {
  test::TempDir dir;
  test::write_file(dir / "output.bin", std::string(20000, 'x') + "\nnext line\n" + "bad \xff byte\n" +
                                           "token Sh4red-Secret in the log\n" + std::string(16384, 'y') + "\n");
  CompanionRun run;
  run.start(script_companion(dir, "cat output.bin\n"), kCompanionFileWait, {"Sh4red-Secret"});
  ASSERT_TRUE(run.ends());
  const std::vector<std::string> expected = {
      "[Geyser] " + std::string(16384, 'x') + " [truncated]",
      "[Geyser] next line",
      "[Geyser] bad \xEF\xBF\xBD byte",
      "[Geyser] token [redacted] in the log",
      "[Geyser] " + std::string(16384, 'y'),
  };
  EXPECT_EQ(run.lines(), expected);
}

// Whatever the companion started goes with it: when it ends by itself leaving a child that
// holds its output open, and when the run ends while it runs.
TEST(CompanionProgram, ItsWholeTreeIsKilledAndNeverHoldsTheRunUp) {
  for (const bool exits_by_itself : {true, false}) {
    test::TempDir dir;
    CompanionRun run;
    run.start(script_companion(dir, std::string("sleep 1000 &\necho $! > child.pid\necho \"$$\" > own.pid\n") +
                                        (exits_by_itself ? "exit 0\n" : "exec sleep 1000\n")));
    const pid_t child = read_pid(dir / "child.pid");
    const pid_t own = read_pid(dir / "own.pid");
    ASSERT_GT(child, 0);
    ASSERT_GT(own, 0);
    // Should the companion's thread wait for the child after all, the test still ends.
    struct KillOnExit {
      pid_t pid;
      ~KillOnExit() { ::kill(pid, SIGKILL); }
    } kill_child{child};
    if (!exits_by_itself) {
      EXPECT_TRUE(test::process_alive(child));
      run.run_ended->store(true);
    }
    ASSERT_TRUE(run.ends()) << (exits_by_itself ? "exits by itself" : "run ended");
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child) && !test::process_alive(own); }));
    EXPECT_TRUE(run.lines().empty());
  }
}

}  // namespace
}  // namespace vantrel::game::runner
