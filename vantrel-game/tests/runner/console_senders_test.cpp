#include "game/runner/console_senders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "supervisor/child_command.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using protocol::event::ConsoleResponse;
using testing::EventCollector;

// The answer a sender gives for `command` with the job's status as it is.
Event answer_for(const std::shared_ptr<JobStatus>& status, std::string command) {
  EventCollector collector;
  auto sender = start_console_sender(ConsoleSend{.command = std::move(command),
                                                 .server_id = "srv-1",
                                                 .req_id = "r-1",
                                                 .status = status,
                                                 .sink = collector.sink()});
  EXPECT_TRUE(sender.has_value());
  EXPECT_TRUE(sender->join().has_value());
  auto events = collector.events();
  EXPECT_EQ(events.size(), 1u) << "exactly one answer";
  return events.empty() ? Event{} : events[0];
}

Event response(std::string text) {
  return ConsoleResponse{.server_id = "srv-1", .req_id = "r-1", .response = std::move(text)};
}

// The server's console, as the job publishes it, over a pipe whose other end the test keeps.
struct StdinConsole {
  std::shared_ptr<supervisor::ProcessSlot> slot = std::make_shared<supervisor::ProcessSlot>();
  supervisor::unique_fd read_end;

  StdinConsole() {
    auto pipe = supervisor::make_pipe();
    EXPECT_TRUE(pipe.has_value());
    read_end = std::move(pipe->read_end);
    slot->attached.emplace();
    slot->attached->stdin_writer = std::move(pipe->write_end);
  }
};

TEST(ConsoleSender, ACommandBeforeTheServerRunsIsNotAcceptedYetEvenWithAnRconRoute) {
  auto status = std::make_shared<JobStatus>();
  status->rcon = supervisor::RconTarget{.address = "127.0.0.1:1", .password = "pw"};
  EXPECT_EQ(answer_for(status, "list"), response("The server is not accepting commands yet."));
}

TEST(ConsoleSender, AStandardInputConsoleTakesTheLineAndAnswersEmpty) {
  StdinConsole console;
  auto status = std::make_shared<JobStatus>();
  status->console_input = console.slot;
  EXPECT_EQ(answer_for(status, "say hello there"), response(""));
  char buffer[64] = {};
  ASSERT_EQ(::read(console.read_end.get(), buffer, sizeof buffer), 16);
  EXPECT_EQ(std::string(buffer), "say hello there\n");

  // The server has closed its input.
  console.read_end.reset();
  EXPECT_EQ(answer_for(status, "list"), response("The server is not accepting commands."));
}

// A real server process with a Source RCON console.
class ConsoleSenderOverRcon : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor::ChildCommand command;
    command.program = test::test_program("fixture_game_server");
    command.args = {"--rcon", "open-sesame"};
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    ASSERT_TRUE(child.has_value());
    child_ = std::move(*child);
    test::LineReader lines(child_.stdout_pipe.get());
    auto port = lines.until_prefix("rcon-port ");
    ASSERT_TRUE(port.has_value());
    address_ = "127.0.0.1:" + port->substr(10);
  }
  void TearDown() override {
    child_.stdin_pipe.reset();
    (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child_.handle->wait();
  }

  supervisor::ChildProcess child_;
  std::string address_;
};

TEST_F(ConsoleSenderOverRcon, AnRconRouteAnswersWithTheServersReplyOrItsFailureSentence) {
  StdinConsole console;
  auto status = std::make_shared<JobStatus>();
  status->console_input = console.slot;
  status->rcon = supervisor::RconTarget{.address = address_, .password = "open-sesame"};
  EXPECT_EQ(answer_for(status, "list"), response("There are 0 of a max of 20 players online:"));

  status->rcon->password = "wrong";
  EXPECT_EQ(answer_for(status, "list"), response(std::string(supervisor::rcon_text::refused_password)));
  // Nothing went to standard input.
  char byte;
  EXPECT_EQ(::fcntl(console.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(console.read_end.get(), &byte, 1), -1);
}

}  // namespace
}  // namespace vantrel::game::runner
