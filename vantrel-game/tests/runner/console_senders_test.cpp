#include "game/runner/console_senders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "supervisor/children/command.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/rcon/source_rcon.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using protocol::event::ConsoleResponse;
using supervisor::RconProtocol;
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

// The running server as the job publishes it: its process engine with a console route,
// and standard input over a pipe whose other end the test keeps.
struct PublishedServer {
  std::shared_ptr<supervisor::ProcessEngine> engine = supervisor::make_default_engine({});
  supervisor::unique_fd read_end;

  explicit PublishedServer(supervisor::ConsoleRoute route = supervisor::ConsoleViaStdin{}) {
    engine->settings.console_route = std::move(route);
    auto pipe = supervisor::make_pipe();
    EXPECT_TRUE(pipe.has_value());
    read_end = std::move(pipe->read_end);
    EXPECT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
    engine->slot->attached.emplace();
    engine->slot->attached->stdin_writer = std::move(pipe->write_end);
  }

  // What reached the server's standard input so far.
  std::string input() const {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

TEST(ConsoleSender, ACommandBeforeTheServerRunsIsNotAcceptedYetEvenWithAnRconRoute) {
  auto status = std::make_shared<JobStatus>();
  status->rcon = supervisor::RconTarget{.address = "127.0.0.1:1", .password = "pw"};
  EXPECT_EQ(answer_for(status, "list"), response("The server is not accepting commands yet."));
}

TEST(ConsoleSender, AStandardInputConsoleTakesTheLineAndAnswersEmpty) {
  PublishedServer server;
  auto status = std::make_shared<JobStatus>();
  status->console_input = server.engine;
  EXPECT_EQ(answer_for(status, "say hello there"), response(""));
  EXPECT_EQ(server.input(), "say hello there\n");

  // The server has closed its input.
  server.read_end.reset();
  EXPECT_EQ(answer_for(status, "list"), response("The server is not accepting commands."));
}

// A real server process with its console on standard input, Source RCON and WebSocket
// RCON at once.
class ConsoleSenderOverRcon : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor::ChildCommand command;
    command.program = test::test_program("fixture_game_server");
    command.args = {"--rcon", "open-sesame", "--webrcon", "open-sesame"};
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    ASSERT_TRUE(child.has_value());
    child_ = std::move(*child);
    test::LineReader lines(child_.stdout_pipe.get());
    auto port = lines.until_prefix("rcon-port ");
    ASSERT_TRUE(port.has_value());
    rcon_address_ = "127.0.0.1:" + port->substr(10);
    auto ws_port = lines.until_prefix("webrcon-port ");
    ASSERT_TRUE(ws_port.has_value());
    webrcon_address_ = "127.0.0.1:" + ws_port->substr(13);
  }
  void TearDown() override {
    supervisor::forget_rcon_connection(target(RconProtocol::minecraft));
    child_.stdin_pipe.reset();
    (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child_.handle->wait();
  }

  supervisor::RconTarget target(RconProtocol protocol, std::string password = "open-sesame") const {
    return {.address = protocol == RconProtocol::webrcon ? webrcon_address_ : rcon_address_,
            .password = std::move(password),
            .protocol = protocol};
  }

  supervisor::ChildProcess child_;
  std::string rcon_address_;
  std::string webrcon_address_;
};

// Every console route the descriptor can choose: commands go where the route says and
// nowhere else, and a server whose console takes no commands gets none.
TEST_F(ConsoleSenderOverRcon, EachRouteDeliversItsOwnWay) {
  const std::string reply = "There are 0 of a max of 20 players online:";
  struct Case {
    const char* name;
    supervisor::ConsoleRoute route;
    std::string response;
    std::string input;  // what reaches standard input
  };
  const std::vector<Case> cases = {
      {"stdin", supervisor::ConsoleViaStdin{}, "", "list\n"},
      {"none", supervisor::ConsoleViaNone{}, "The server is not accepting commands.", ""},
      {"source", target(RconProtocol::source), reply, ""},
      {"minecraft", target(RconProtocol::minecraft), reply, ""},
      {"webrcon", target(RconProtocol::webrcon), reply, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedServer server(c.route);
    auto status = std::make_shared<JobStatus>();
    status->console_input = server.engine;
    if (const auto* rcon = std::get_if<supervisor::RconTarget>(&c.route)) status->rcon = *rcon;
    EXPECT_EQ(answer_for(status, "list"), response(c.response));
    EXPECT_EQ(server.input(), c.input);
  }
}

TEST_F(ConsoleSenderOverRcon, AnRconFailureIsTheResponse) {
  PublishedServer server(target(RconProtocol::source, "wrong"));
  auto status = std::make_shared<JobStatus>();
  status->console_input = server.engine;
  status->rcon = target(RconProtocol::source, "wrong");
  EXPECT_EQ(answer_for(status, "list"), response(std::string(supervisor::rcon_text::refused_password)));
  EXPECT_EQ(server.input(), "");
}

// A server's reply can repeat what it was configured with: the run's secrets never leave
// in a response, whichever remote console carried it.
TEST_F(ConsoleSenderOverRcon, RepliesLeaveWithTheRunsSecretsRedacted) {
  for (RconProtocol protocol : {RconProtocol::source, RconProtocol::minecraft, RconProtocol::webrcon}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    PublishedServer server(target(protocol));
    auto status = std::make_shared<JobStatus>();
    status->console_input = server.engine;
    status->rcon = target(protocol);
    status->console_secrets =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"open-sesame", "hunter2"});
    EXPECT_EQ(answer_for(status, "echo rcon.password=open-sesame admin=hunter2 ok"),
              response("rcon.password=[redacted] admin=[redacted] ok"));
  }
}

// A sink that keeps every response until the test lets them go, as a slow reader of a
// worker's output would; it notes each response as "whole" (the reply that was meant)
// or as its text.
class HeldResponses {
 public:
  explicit HeldResponses(std::string whole) : whole_(std::move(whole)) {}
  ~HeldResponses() { let_go(); }

  [[nodiscard]] protocol::EventSink sink() {
    return protocol::EventSink([this](Event event) {
      const std::string& response = std::get<ConsoleResponse>(event).response;
      std::unique_lock guard(lock_);
      noted_.push_back(response == whole_ ? std::string("whole") : response);
      changed_.notify_all();
      // No time limit: a response let go early would give its budget back under a slow
      // machine; the test lets every response go before it joins the senders.
      changed_.wait(guard, [&] { return let_go_; });
    });
  }
  // Waits until `count` responses have come.
  [[nodiscard]] bool wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, test::long_wait, [&] { return noted_.size() >= count; });
  }
  void let_go() {
    {
      std::lock_guard guard(lock_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::vector<std::string> noted() {
    std::lock_guard guard(lock_);
    return noted_;
  }

 private:
  const std::string whole_;
  std::mutex lock_;  // guards noted_ and let_go_
  std::condition_variable changed_;
  std::vector<std::string> noted_;
  bool let_go_ = false;
};

// The budget tests move replies of many MiB through a sanitized build, on a machine that
// may be loaded: their commands get a time limit that only a hang reaches, since what
// they check is what the budget lets through, not how fast.
constexpr std::chrono::seconds kBudgetTestLimit{300};

// Replies at the largest size a server may send, held at once while their responses are
// passed on, share one budget: as many as it covers come through whole, and the next
// waits for its share until they have been passed on, then comes through whole too.
TEST_F(ConsoleSenderOverRcon, ALargestReplyPastTheBudgetWaitsForHeldOnesToBePassedOn) {
  PublishedServer server(target(RconProtocol::source));
  auto status = std::make_shared<JobStatus>();
  status->console_input = server.engine;
  status->rcon = target(RconProtocol::source);
  const std::size_t size = supervisor::rcon_max_reply_bytes;
  const std::string command = fmt::format("fill {} 01", size);
  const std::size_t covered = kConsoleReplyBudget / size;

  HeldResponses held(std::string(size, '\x01'));
  std::vector<supervisor::ThreadHandle<void>> senders;
  // Whatever happens, the senders are let go before they are joined.
  struct LetGo {
    HeldResponses& held;
    ~LetGo() { held.let_go(); }
  } let_go_at_the_end{held};
  for (std::size_t i = 0; i <= covered; ++i) {
    auto sender = start_console_sender(ConsoleSend{.command = command,
                                                   .server_id = "srv-1",
                                                   .req_id = "r-1",
                                                   .status = status,
                                                   .sink = held.sink(),
                                                   .time_limit = kBudgetTestLimit});
    ASSERT_TRUE(sender.has_value());
    senders.push_back(std::move(*sender));
    if (i < covered) {
      ASSERT_TRUE(held.wait_for(i + 1)) << "response " << i;
    }
  }
  ASSERT_TRUE(test::eventually([] { return console_reply_budget()->waiting() == 1; }));
  EXPECT_EQ(held.noted().size(), covered);
  held.let_go();
  for (auto& sender : senders) EXPECT_TRUE(sender.join().has_value());
  EXPECT_EQ(held.noted(), std::vector<std::string>(covered + 1, "whole"));
  EXPECT_EQ(console_reply_budget()->free_bytes(), kConsoleReplyBudget);
}

// Eight commands at once whose replies are large, more than the budget covers together:
// each waits its turn for its share, and every one comes through whole, over each remote
// console. A reply past its first share holds what the largest reply needs, so replies
// of a few MiB are enough to fill the budget; larger ones would only add bytes that a
// loaded machine must move within each command's own time.
TEST_F(ConsoleSenderOverRcon, EightLargeRepliesAtOnceBeyondTheBudgetAllComeThroughWhole) {
  constexpr std::size_t kSenders = 8;
  const std::size_t size = 2 * 1024 * 1024;
  ASSERT_GT(size, supervisor::rcon_first_share_bytes);
  ASSERT_GT(kSenders * supervisor::rcon_max_reply_bytes, kConsoleReplyBudget);
  struct Case {
    RconProtocol protocol;
    std::string command;
    char byte;
  };
  const Case cases[] = {
      {RconProtocol::source, fmt::format("fill {} 01", size), '\x01'},
      {RconProtocol::minecraft, fmt::format("fill {} 01", size), '\x01'},
      {RconProtocol::webrcon, fmt::format("fill {} 78", size), 'x'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    PublishedServer server(target(c.protocol));
    auto status = std::make_shared<JobStatus>();
    status->console_input = server.engine;
    status->rcon = target(c.protocol);
    const std::string whole(size, c.byte);
    std::mutex lock;  // guards noted
    std::vector<std::string> noted;
    const protocol::EventSink sink([&](Event event) {
      const std::string& response = std::get<ConsoleResponse>(event).response;
      std::lock_guard guard(lock);
      noted.push_back(response == whole ? std::string("whole") : response);
    });
    std::vector<supervisor::ThreadHandle<void>> senders;
    for (std::size_t i = 0; i < kSenders; ++i) {
      auto sender = start_console_sender(ConsoleSend{.command = c.command,
                                                     .server_id = "srv-1",
                                                     .req_id = "r-1",
                                                     .status = status,
                                                     .sink = sink,
                                                     .time_limit = kBudgetTestLimit});
      ASSERT_TRUE(sender.has_value());
      senders.push_back(std::move(*sender));
    }
    for (auto& sender : senders) EXPECT_TRUE(sender.join().has_value());
    EXPECT_EQ(noted, std::vector<std::string>(kSenders, "whole"));
    EXPECT_EQ(console_reply_budget()->free_bytes(), kConsoleReplyBudget);
  }
}

}  // namespace
}  // namespace vantrel::game::runner
