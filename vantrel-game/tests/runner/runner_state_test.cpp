#include "game/runner/runner_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "game/protocol/features.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/nobody_user.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using test::drop_to_nobody;
using test::TempDir;

supervisor::ChildCommand command_for(const std::string& program) {
  supervisor::ChildCommand command;
  command.program = program;
  return command;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(RunnerState, TheWorkersFirstEventsAreWholeLinesOnStandardOutput) {
  std::string program = test::test_program("runner_events");
  auto output = supervisor::capture_output(command_for(program));
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(WIFEXITED(output->wait_status) && WEXITSTATUS(output->wait_status) == 0) << output->stderr_text;

  auto digest = supervisor::file_sha256_hex(program);
  ASSERT_TRUE(digest.has_value());
  std::vector<std::string> lines = split_lines(output->stdout_text);
  ASSERT_EQ(lines.size(), 3u) << output->stdout_text;
  auto ready = core::json::parse_value(lines[0]);
  ASSERT_TRUE(ready.has_value()) << lines[0];
  EXPECT_EQ((*ready)["event"], "ready");
  EXPECT_EQ((*ready)["protocol"], 1);
  EXPECT_EQ((*ready)["version"], "0.1.0");
  EXPECT_EQ((*ready)["build"], digest->substr(0, 12)) << "the first 12 hex digits of the program's SHA-256";
  EXPECT_EQ((*ready)["features"].get<std::vector<std::string>>(), protocol::feature_names());
  EXPECT_EQ(
      lines[1],
      R"({"event":"error","serverId":"srv-1","code":"busy","message":"This runtime is in use.","reqId":"req-7"})");
  EXPECT_EQ(
      lines[2],
      R"({"event":"error","code":"descriptor_invalid","message":"The stop request has missing or invalid fields."})");
}

TEST(RunnerState, EventsToAClosedStandardOutputAreDroppedQuietly) {
  supervisor::ChildCommand command = command_for(test::test_program("runner_events"));
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  ASSERT_TRUE(child.has_value());
  child->stdout_pipe.reset();  // nobody reads the events
  test::LineReader err(child->stderr_pipe.get());
  EXPECT_EQ(err.next(), "done");
  auto status = child->handle->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(RunnerState, AnUnreadableProgramFileGivesNoRunner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the copy to another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path copy = dir / "runner_events";
  fs::copy_file(test::test_program("runner_events"), copy);
  // Runnable, but not readable, by the user that runs it.
  ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);

  supervisor::ChildCommand command = command_for(copy.string());
  command.pre_exec_hooks.push_back({&drop_to_nobody, 0});
  // An unreadable program cannot be inspected, which the leak checker needs at exit.
  command.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
  auto output = supervisor::capture_output(std::move(command));
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(WIFEXITED(output->wait_status) && WEXITSTATUS(output->wait_status) == 1);
  EXPECT_EQ(output->stdout_text, "") << "no ready";
  EXPECT_EQ(output->stderr_text, "Vantrel could not read " + copy.string() + ".\n");
}

TEST(RunnerState, StartsWithoutAJob) {
  testing::EventCollector collector;
  auto runner = new_runner_state(collector.sink());
  ASSERT_TRUE(runner.has_value()) << runner.error();
  EXPECT_EQ(runner->build_id.size(), 12u);
  EXPECT_EQ(runner->build_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(runner->job.has_value());
  EXPECT_FALSE(runner->tunnel.has_value());
  EXPECT_FALSE(runner->pending_tunnel.has_value());
  EXPECT_EQ(runner->handshake_failed, nullptr);
  EXPECT_TRUE(runner->console_senders.empty());
  EXPECT_EQ(runner->network_watch->report, NetworkWatchReport{});
  EXPECT_FALSE(runner->open_prompt->prompt.has_value());
  EXPECT_FALSE(runner->probe_mode);
  EXPECT_TRUE(collector.events().empty()) << "ready is the front end's to send";
}

TEST(JobHasEnded, OnlyTheTwoFinalStatesExactly) {
  struct Case {
    const char* state;
    bool ended;
  };
  const Case cases[] = {{"starting", false}, {"running", false}, {"stopping", false},
                        {"stopped", true},   {"crashed", true},  {"stopped ", false},
                        {"stoppedx", false}, {"Stopped", false}, {"", false}};
  for (const Case& c : cases) {
    JobStatus status;
    status.state = c.state;
    EXPECT_EQ(job_has_ended(status), c.ended) << c.state;
  }
}

TEST(RunnerState, DroppingTheRunnerLeavesARunningJobToFinish) {
  testing::EventCollector collector;
  auto runner = new_runner_state(collector.sink());
  ASSERT_TRUE(runner.has_value());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<JobStatus>();
  auto thread = supervisor::spawn_thread({.name = "game-lifecycle"}, [release, status, sink = runner->sink] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard guard(status->lock);
    status->state = run_state::stopped;
    sink(protocol::event::ServerStopped{.server_id = "srv-1"});
  });
  ASSERT_TRUE(thread.has_value());
  runner->job.emplace(JobSlot{"srv-1", std::make_shared<std::atomic<bool>>(false), status, std::move(*thread)});

  { auto dropped = std::move(*runner); }  // returns at once, though the job still runs
  release->store(true);
  ASSERT_TRUE(collector.wait_for(1));
  EXPECT_EQ(collector.events().front(), protocol::Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  EXPECT_TRUE(test::eventually([&] { return job_has_ended(*status); }));
  EXPECT_TRUE(test::eventually([&] { return release.use_count() == 1; })) << "the job thread has ended";
}

}  // namespace
}  // namespace vantrel::game::runner
