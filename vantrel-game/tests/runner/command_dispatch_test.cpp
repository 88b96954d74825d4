#include "game/runner/command_dispatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/engine/extensions/seal_key.hpp"
#include "game/runner/console_senders.hpp"
#include "game/runner/runner_tick.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/held_job.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using namespace protocol::command;
using protocol::event::ConsoleResponse;
using testing::EventCollector;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : runner_(collector_.sink(), "0123456789ab") {}
  ~Dispatch() override {
    job_may_end_->store(true);
    for (auto& sender : runner_.console_senders) (void)sender.thread.join();
  }

  // A live job of `server_id` whose thread runs until the test lets it end.
  void give_job(const std::string& server_id, std::string_view state) {
    ASSERT_TRUE(testing::give_held_job(runner_, server_id, state, job_may_end_));
  }

  bool handle(protocol::Command command) { return runner_handle_command(runner_, std::move(command)); }
  std::vector<Event> events() const { return collector_.events(); }

  EventCollector collector_;
  RunnerState runner_;
  std::shared_ptr<std::atomic<bool>> job_may_end_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Dispatch, ANinthConsoleCommandWaitsForOneOfEightInFlightToFinish) {
  give_job("srv-1", run_state::running);
  // A server that reads nothing: its full input pipe holds every sender in its write.
  auto pipe = supervisor::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::fcntl(pipe->write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe->write_end.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe->write_end.get(), F_SETFL, 0), 0);
  auto engine = supervisor::make_default_engine({});
  engine->slot->attached.emplace();
  engine->slot->attached->stdin_writer = std::move(pipe->write_end);
  runner_.job->status->console_input = engine;

  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(
        handle(Console{.server_id = "srv-1", .command = "say " + std::to_string(i), .req_id = std::to_string(i)}));
  }
  EXPECT_EQ(runner_.console_senders.size(), kMaxConsoleSenders);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], Event(ConsoleResponse{.server_id = "srv-1",
                                               .req_id = "8",
                                               .response = "The server is still answering earlier console commands."}));

  // The server reads again: the eight get through, and the next command is taken.
  std::thread reader([fd = pipe->read_end.get()] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  ASSERT_TRUE(collector_.wait_for(9));
  ASSERT_TRUE(test::eventually([&] {
    runner_tick(runner_);
    return runner_.console_senders.empty();
  }));
  EXPECT_TRUE(handle(Console{.server_id = "srv-1", .command = "say 9", .req_id = "9"}));
  ASSERT_TRUE(collector_.wait_for(10));
  EXPECT_EQ(events()[9], Event(ConsoleResponse{.server_id = "srv-1", .req_id = "9", .response = ""}));
  {
    std::lock_guard guard(engine->slot->lock);
    engine->slot->attached.reset();  // closes the write end, so the reader ends
  }
  reader.join();
}

TEST_F(Dispatch, ConsoleCommandsAreCheckedBeforeTheServerIsLookedFor) {
  struct Case {
    std::string command;
    std::string response;
  };
  const std::vector<Case> cases{
      {"   ", "Type a command to send."},
      {std::string(1447, 'a'), "That command is too long to send."},
      {"say hi\nstop", "A command must be one line of text, without line breaks or special characters."},
      {"list", "The server is not running."},
  };
  give_job("srv-other", run_state::running);
  for (const auto& c : cases) {
    EXPECT_TRUE(handle(Console{.server_id = "srv-1", .command = c.command, .req_id = "r"}));
    EXPECT_EQ(events().back(), Event(ConsoleResponse{.server_id = "srv-1", .req_id = "r", .response = c.response}));
  }
  EXPECT_EQ(events().size(), cases.size());
}

TEST_F(Dispatch, StopMarksTheLiveJobStoppingAndAnswersForAnyOtherServerAtOnce) {
  give_job("srv-1", run_state::running);
  EXPECT_TRUE(handle(Stop{.server_id = "srv-1"}));
  EXPECT_TRUE(handle(Stop{.server_id = "srv-1"}));
  EXPECT_TRUE(runner_.job->stop->load());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(handle(Stop{.server_id = "srv-2"}));
  EXPECT_EQ(events(), std::vector<Event>{protocol::event::ServerStopped{.server_id = "srv-2"}});

  EXPECT_TRUE(handle(Status{}));
  EXPECT_EQ(events().back(),
            Event(protocol::event::Status{.servers = {protocol::ServerStateEntry{"srv-1", "stopping"}}}));
  // An ended job is still reported until the next one replaces it.
  runner_.job->status->state = std::string(run_state::stopped);
  job_may_end_->store(true);
  ASSERT_TRUE(test::eventually([&] { return runner_.job->thread.is_finished(); }));
  EXPECT_TRUE(handle(Status{}));
  EXPECT_EQ(events().back(),
            Event(protocol::event::Status{.servers = {protocol::ServerStateEntry{"srv-1", "stopped"}}}));
  EXPECT_TRUE(handle(Stop{.server_id = "srv-1"}));
  EXPECT_EQ(events().back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
}

// A stop that comes once the job has made its last report, while its thread is still on
// its way out: the job will not answer it, so the stop is answered, after whatever the
// thread still writes, and the job keeps its slot and its state for `status`.
TEST_F(Dispatch, AStopForAJobThatIsOverIsAnsweredOnceItsThreadHasEnded) {
  for (const std::string_view state : {run_state::crashed, run_state::stopped}) {
    SCOPED_TRACE(state);
    job_may_end_ = std::make_shared<std::atomic<bool>>(false);
    give_job("srv-1", state);
    const std::size_t before = events().size();
    std::thread finisher([may_end = job_may_end_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      may_end->store(true);
    });
    EXPECT_TRUE(handle(Stop{.server_id = "srv-1"}));
    EXPECT_TRUE(runner_.job->thread.is_finished()) << "answered before the job's thread had ended";
    finisher.join();
    const auto all = events();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
    EXPECT_FALSE(runner_.job->stop->load());
    EXPECT_TRUE(handle(Status{}));
    EXPECT_EQ(events().back(),
              Event(protocol::event::Status{.servers = {protocol::ServerStateEntry{"srv-1", std::string(state)}}}));
  }
}

TEST_F(Dispatch, ATunnelRequestForAStartingServerWaitsAndALaterOneReplacesIt) {
  give_job("srv-1", run_state::starting);
  EXPECT_TRUE(handle(StartTunnel{.server_id = "srv-1", .bin_path = "/first", .conf_path = "/first.conf"}));
  EXPECT_TRUE(handle(StartTunnel{.server_id = "srv-1", .bin_path = "/second", .conf_path = "/second.conf"}));
  EXPECT_EQ(runner_.pending_tunnel, (PendingTunnel{"srv-1", "/second", "/second.conf"}));
  EXPECT_TRUE(events().empty());

  // Refused for another server; the waiting request stays.
  EXPECT_TRUE(handle(StartTunnel{.server_id = "srv-2", .bin_path = "/third", .conf_path = "/third.conf"}));
  const std::vector<Event> refused{protocol::event::TunnelFailed{
      .server_id = "srv-2", .message = "The server stopped before its connection to the Vantrel network could open"}};
  EXPECT_EQ(events(), refused);
  EXPECT_EQ(runner_.pending_tunnel->bin_path, "/second");
}

TEST_F(Dispatch, ASecondJobIsRefusedWhileOneLivesAndOnlyShutdownOrAnotherProtocolEndsTheLoop) {
  give_job("srv-1", run_state::running);
  EXPECT_TRUE(handle(StartMinecraft{.server_id = "srv-2"}));
  const std::vector<Event> busy{protocol::event::Error{
      .server_id = "srv-2", .code = "busy", .message = "This server is already starting or running."}};
  EXPECT_EQ(events(), busy);
  EXPECT_TRUE(handle(Unknown{.tag = "restore"}));
  EXPECT_TRUE(handle(Hello{.protocol = 1}));
  EXPECT_TRUE(std::holds_alternative<protocol::event::Ready>(events().back()));
  EXPECT_FALSE(handle(Hello{.protocol = 3}));
  EXPECT_FALSE(handle(Shutdown{}));
  EXPECT_EQ(events().size(), 2u);
}

// A start refused because a job lives says why: a job of the same server that was told to
// stop is still stopping, any other is starting or running.
TEST_F(Dispatch, AStartRefusedForALiveJobSaysWhetherItsServerIsStillStopping) {
  struct Case {
    std::string job_server;
    std::string_view job_state;
    std::string message;
  };
  const Case cases[] = {
      {"srv-1", run_state::stopping, "This server is still stopping. Start it again once it has stopped."},
      {"srv-1", run_state::starting, "This server is already starting or running."},
      {"srv-1", run_state::running, "This server is already starting or running."},
      {"srv-other", run_state::stopping, "This server is already starting or running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("a job of {}, {}", c.job_server, c.job_state));
    EventCollector collector;
    RunnerState runner(collector.sink(), "0123456789ab");
    auto may_end = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(testing::give_held_job(runner, c.job_server, c.job_state, may_end));
    EXPECT_TRUE(runner_handle_command(runner, StartMinecraft{.server_id = "srv-1"}));
    const std::vector<Event> busy{protocol::event::Error{.server_id = "srv-1", .code = "busy", .message = c.message}};
    EXPECT_EQ(collector.events(), busy);
    may_end->store(true);
    (void)runner.job->thread.join();
  }
}

// The key, once installed, stays for the life of the process.
TEST_F(Dispatch, HelloInstallsItsSealKeyAndABadKeyStillGetsReady) {
  if (!test::in_own_process()) return;
  EXPECT_TRUE(handle(Hello{.protocol = 1, .seal_key = "not a key"}));
  EXPECT_FALSE(core::extensions::seal_key_installed());
  EXPECT_TRUE(std::holds_alternative<protocol::event::Ready>(events().back()));

  const std::string key(64, 'A');
  EXPECT_TRUE(handle(Hello{.protocol = 1, .seal_key = key}));
  const auto installed = core::extensions::installed_seal_key();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ((*installed)[0], 0xAA);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(Dispatch, ANewJobEndsTheTunnelOfTheOneItReplacesWhoseThreadWasStillFinishing) {
  give_job("srv-1", run_state::running);
  test::TempDir dir;
  test::write_file(dir / "tunnel.conf", "[Interface]\n");
  EXPECT_TRUE(handle(StartTunnel{.server_id = "srv-1",
                                 .bin_path = test::test_program("fake_tunnel"),
                                 .conf_path = (dir / "tunnel.conf").string()}));
  ASSERT_TRUE(runner_.tunnel.has_value());

  // The job has ended, but its thread is still on its way out when the next start comes.
  runner_.job->status->state = std::string(run_state::stopped);
  std::thread finisher([may_end = job_may_end_] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    may_end->store(true);
  });
  EXPECT_TRUE(handle(StartMinecraft{.server_id = "srv-1"}));
  finisher.join();
  EXPECT_FALSE(runner_.tunnel.has_value());
  // The new job runs on its own thread; without a server folder it ends at once.
  ASSERT_TRUE(collector_.wait_for(3));
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<protocol::event::TunnelStarted>(all[0]));
  EXPECT_TRUE(std::holds_alternative<protocol::event::Error>(all[1]));
  EXPECT_EQ(all[2], Event(protocol::event::ServerStopped{.server_id = "srv-1"}));
  ASSERT_TRUE(test::eventually([&] { return runner_.job->thread.is_finished(); }));
  EXPECT_EQ(runner_.job->status->state, run_state::stopped);
}

}  // namespace
}  // namespace vantrel::game::runner
