#include "game/runner/supervise_worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game/protocol/event.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/fake_minecraft_server.hpp"
#include "support/free_port.hpp"
#include "support/measured_memory.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/program_run.hpp"
#include "support/rcon_peer.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_list.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::Event;

// A real `vantrel-game supervise`, spoken to over its standard input and output.
class Worker {
 public:
  // By default the program itself; `program` names a stand-in that runs the same worker.
  explicit Worker(std::map<std::string, std::optional<std::string>> env_changes = {},
                  std::string program = VANTREL_GAME_EXE, std::vector<std::string> args = {"supervise"}) {
    supervisor::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env_changes = std::move(env_changes);
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    child_ = std::move(*child);
    stdout_.emplace(child_.stdout_pipe.get());
    // Drained all along: a worker whose diagnostics fill the pipe would block.
    stderr_thread_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(child_.stderr_pipe.get(), buffer, sizeof buffer);
        std::lock_guard guard(stderr_lock_);
        if (n <= 0) {
          stderr_ended_ = true;
          stderr_changed_.notify_all();
          return;
        }
        stderr_text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  ~Worker() {
    child_.stdin_pipe.reset();
    if (!exited_) (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child_.handle->wait();
    stderr_thread_.join();
  }

  [[nodiscard]] pid_t pid() const { return child_.handle->pid(); }

  void send(const json& request) { send_text(request.dump() + "\n"); }
  void send_text(const std::string& text) {
    ASSERT_EQ(::write(child_.stdin_pipe.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { child_.stdin_pipe.reset(); }
  [[nodiscard]] int input() const { return child_.stdin_pipe.get(); }

  // The next event; every line on standard output must read as one.
  std::optional<Event> next_event() {
    auto line = stdout_->next(std::chrono::seconds(60));
    if (!line) return std::nullopt;
    auto event = protocol::parse_event_line(*line);
    EXPECT_TRUE(event.has_value()) << "not an event line: " << *line;
    if (!event) return std::nullopt;
    seen_.push_back(*event);
    return std::move(*event);
  }

  // The next event of kind E that `match` accepts, after the last one this returned for
  // that kind; events of other kinds are kept for their own waits, so events that may
  // come in either order can be waited for in any order.
  template <class E>
  std::optional<E> wait_for(const std::function<bool(const E&)>& match = [](const E&) { return true; }) {
    std::size_t& cursor = cursors_[std::string(E::tag)];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (; cursor < seen_.size(); ++cursor) {
        const auto* e = std::get_if<E>(&seen_[cursor]);
        if (e != nullptr && match(*e)) {
          ++cursor;
          return *e;
        }
      }
      if (std::chrono::steady_clock::now() > deadline || !next_event()) break;
    }
    ADD_FAILURE() << "no " << E::tag << " event came";
    return std::nullopt;
  }

  // As wait_for, but the event itself; an empty one after the failure was recorded.
  template <class E>
  E take(const std::function<bool(const E&)>& match = [](const E&) { return true; }) {
    return wait_for<E>(match).value_or(E{});
  }

  // The exit status once the worker has ended by itself.
  int exit_status() {
    auto status = child_.handle->wait();
    EXPECT_TRUE(status.has_value());
    exited_ = true;
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  std::string diagnostics() {
    std::lock_guard guard(stderr_lock_);
    return stderr_text_;
  }

  // Everything the worker wrote on standard error, once the stream has ended: what a
  // worker writes just before it exits may still be in the pipe when its exit is seen.
  std::string diagnostics_to_end() {
    std::unique_lock guard(stderr_lock_);
    EXPECT_TRUE(stderr_changed_.wait_for(guard, std::chrono::seconds(60), [this] { return stderr_ended_; }))
        << "the worker's standard error did not end";
    return stderr_text_;
  }

  const std::vector<Event>& seen() const { return seen_; }

 private:
  supervisor::ChildProcess child_;
  std::optional<test::LineReader> stdout_;
  std::thread stderr_thread_;
  std::mutex stderr_lock_;  // guards stderr_text_ and stderr_ended_
  std::condition_variable stderr_changed_;
  std::string stderr_text_;
  bool stderr_ended_ = false;
  std::vector<Event> seen_;
  std::map<std::string, std::size_t> cursors_;  // per event kind: where its next wait looks
  bool exited_ = false;
};

template <class E>
bool holds(const Event& event) {
  return std::holds_alternative<E>(event);
}

// The fixture game server as a game: a ready line, one TCP port, its console on standard
// input or over Source RCON, stopped with "stop".
json fixture_descriptor(bool rcon_console) {
  json args =
      json::array({"--tcp", "{port:game}", "--print-env", "VANTREL_GAME_OWNER", "--ready-line", "Server ready"});
  json ports =
      json::array({{{"name", "game"}, {"proto", "tcp"}, {"port", test::free_loopback_port()}, {"expose", false}}});
  json console = {{"via", "stdin"}};
  if (rcon_console) {
    for (const char* arg : {"--rcon", "{secret:rconPassword}", "--rcon-port", "{port:rcon}"}) args.push_back(arg);
    ports.push_back({{"name", "rcon"}, {"proto", "tcp"}, {"port", test::free_loopback_port()}, {"expose", false}});
    console = {{"via", "rcon"}, {"rcon", {{"protocol", "source"}, {"port", "rcon"}, {"secret", "rconPassword"}}}};
  }
  return {
      {"schema", 0},
      {"id", "fixture"},
      {"name", "Fixture Game"},
      {"hosts", {"linux-x64"}},
      {"licence",
       {{"name", "Fixture Terms"},
        {"url", "https://files.example.test/terms"},
        {"acceptVia", {{"file", "eula.txt"}, {"contents", "eula=true\n"}}}}},
      {"platforms",
       {{"linux-x64",
         {{"runtime",
           {{"source", "direct"},
            {"url", "https://files.example.test/fixture/server.zip"},
            {"sha256", std::string(64, 'a')},
            {"extract", "zip"}}},
          {"launch", {{"exe", "bin/server"}, {"args", args}}}}}}},
      {"ready", {{"marker", "Server ready"}}},
      {"console", console},
      {"stop", {{"via", "console"}, {"command", "stop"}, {"graceMs", 10000}}},
      {"ports", ports},
  };
}

// A server folder and a runtime root with the fixture game installed, as a finished fetch
// leaves it.
class SuperviseRun : public ::testing::Test {
 protected:
  SuperviseRun() {
    testing::install_fixture_runtime(runtime_root(), "fixture");
    fs::create_directories(server_dir());
  }

  fs::path runtime_root() const { return dir_ / "runtime"; }
  fs::path server_dir() const { return dir_ / "server"; }

  json start_request(const std::string& server_id, bool rcon_console = false, bool licence_accepted = true) const {
    json request = {
        {"cmd", "start"},
        {"serverId", server_id},
        {"descriptor", fixture_descriptor(rcon_console)},
        {"serverDir", server_dir().string()},
        {"runtimeRoot", runtime_root().string()},
        {"serverName", "Test"},
        {"licenceAccepted", licence_accepted},
        {"runtimeFetched", true},
    };
    if (rcon_console) request["secrets"] = {{"rconPassword", "open-sesame"}};
    return request;
  }

  // Starts the fixture game and waits until it is running; gives its ownership name.
  std::string start_game(Worker& worker, const std::string& server_id, bool rcon_console = false) {
    return start_game_with(worker, start_request(server_id, rcon_console));
  }
  std::string start_game_with(Worker& worker, const json& request) {
    worker.send(request);
    std::string owner;
    auto marker = worker.wait_for<protocol::event::ServerLog>(
        [&](const protocol::event::ServerLog& log) { return log.line.starts_with("env VANTREL_GAME_OWNER="); });
    if (marker) owner = marker->line.substr(std::string_view("env VANTREL_GAME_OWNER=").size());
    EXPECT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());
    return owner;
  }

  test::TempDir dir_;
};

std::vector<std::uint32_t> owned_processes(const std::string& owner) {
  auto pids = supervisor::find_owned_processes(owner);
  EXPECT_TRUE(pids.has_value());
  return pids ? *pids : std::vector<std::uint32_t>{};
}

// Whether the worker has a thread named `name`. A thread names itself once it first runs,
// which a loaded machine may put off past the event that follows its start, so the name
// is waited for (the wait only guards against a hang).
bool has_thread(pid_t pid, std::string_view name) {
  return test::eventually([&] { return test::has_thread_named(pid, name); });
}

TEST(Supervise, EmptyInputGivesReadyThenShutdownComplete) {
  Worker worker;
  worker.close_input();
  auto ready = worker.next_event();
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(holds<protocol::event::Ready>(*ready));
  EXPECT_EQ(std::get<protocol::event::Ready>(*ready).protocol, 1u);
  EXPECT_EQ(std::get<protocol::event::Ready>(*ready).build.size(), 12u);
  auto complete = worker.next_event();
  ASSERT_TRUE(complete.has_value());
  EXPECT_TRUE(holds<protocol::event::ShutdownComplete>(*complete));
  EXPECT_FALSE(worker.next_event().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
}

TEST_F(SuperviseRun, RefusesWhatItCannotDoAndEndsOnAnotherProtocol) {
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());

  json bad_descriptor = start_request("srv-1");
  bad_descriptor["descriptor"] = json::object();
  worker.send(bad_descriptor);
  auto invalid = worker.wait_for<protocol::event::Error>();
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->code, "descriptor_invalid");
  EXPECT_EQ(invalid->server_id, "srv-1");
  EXPECT_EQ(invalid->req_id, std::nullopt);

  worker.send(start_request("srv-1", false, /*licence_accepted=*/false));
  auto licence = worker.wait_for<protocol::event::Error>();
  ASSERT_TRUE(licence.has_value());
  EXPECT_EQ(licence->code, "licence_not_accepted");

  worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "list"}, {"reqId", "c-1"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ConsoleResponse>(),
            (protocol::event::ConsoleResponse{
                .server_id = "srv-1", .req_id = "c-1", .response = "The server is not running."}));
  worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "   "}, {"reqId", "c-2"}});
  EXPECT_EQ(worker.take<protocol::event::ConsoleResponse>().response, "Type a command to send.");
  worker.send({{"cmd", "stop"}, {"serverId", "srv-9"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ServerStopped>(), (protocol::event::ServerStopped{.server_id = "srv-9"}));
  worker.send({{"cmd", "start-tunnel"}, {"serverId", "srv-1"}, {"binPath", "/bin/false"}, {"confPath", "/nowhere"}});
  EXPECT_EQ(worker.take<protocol::event::TunnelFailed>().message,
            "The server stopped before its connection to the Vantrel network could open");
  worker.send(
      {{"cmd", "extension-forget"}, {"extension", "nothing-like-it"}, {"runtimeRoot", "/tmp"}, {"reqId", "e-1"}});
  auto unknown = worker.take<protocol::event::Error>();
  EXPECT_EQ(unknown.code, "requires_unmet");
  EXPECT_EQ(unknown.req_id, "e-1");
  worker.send({{"cmd", "status"}});
  EXPECT_EQ(worker.take<protocol::event::Status>().servers.size(), 0u);

  worker.send({{"cmd", "hello"}, {"protocol", 2}});
  worker.send({{"cmd", "status"}});  // never handled
  auto next = worker.next_event();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(holds<protocol::event::ShutdownComplete>(*next));
  EXPECT_EQ(worker.exit_status(), 0);
  EXPECT_FALSE(worker.next_event().has_value());
  const std::string diagnostics = worker.diagnostics_to_end();
  EXPECT_NE(diagnostics.find("Unsupported runner protocol 2; expected 1.\n"), std::string::npos) << diagnostics;
}

TEST(Supervise, ALineThatNamesAFieldTwiceIsRefusedAndDoesNothing) {
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  const auto refusal = [](std::optional<std::string> server_id, std::string_view key) {
    return protocol::event::Error{
        .server_id = std::move(server_id),
        .code = "descriptor_invalid",
        .message = fmt::format("The request names the field \"{}\" more than once.", key),
    };
  };
  struct Case {
    std::string line;
    std::vector<Event> answer;
  };
  const std::vector<Case> cases = {
      // A request without fields is no exception: this one would end the worker.
      {R"({"cmd":"shutdown","x":1,"x":2})", {refusal(std::nullopt, "x")}},
      {R"({"cmd":"status","cmd":"shutdown"})", {refusal(std::nullopt, "cmd")}},
      {R"({"cmd":"hello","protocol":1,"protocol":2})", {refusal(std::nullopt, "protocol")}},
      {R"({"cmd":"stop","serverId":"s","extra":{"a":1,"a":2}})", {refusal("s", "a")}},
      {R"({"cmd":"console","serverId":"a","command":"list","reqId":"r","serverId":"b"})",
       {refusal("b", "serverId"),
        protocol::event::ConsoleResponse{
            .server_id = "b", .req_id = "r", .response = "The request names the field \"serverId\" more than once."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    worker.send_text(c.line + "\n");
    for (const Event& expected : c.answer) EXPECT_EQ(worker.next_event(), expected);
    // Nothing else happened, and the worker still answers.
    worker.send({{"cmd", "status"}});
    EXPECT_EQ(worker.next_event(), Event(protocol::event::Status{}));
  }
  worker.close_input();
  EXPECT_EQ(worker.next_event(), Event(protocol::event::ShutdownComplete{}));
  EXPECT_EQ(worker.exit_status(), 0);
}

TEST_F(SuperviseRun, RunsTheFixtureGameFromStartToShutdown) {
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send({{"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  EXPECT_TRUE(has_thread(worker.pid(), "ctrl-c"));

  const std::string owner = start_game(worker, "srv-1");
  ASSERT_FALSE(owner.empty());
  EXPECT_TRUE(has_thread(worker.pid(), "game-lifecycle"));

  worker.send(start_request("srv-1"));
  auto busy = worker.wait_for<protocol::event::Error>();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(*busy,
            (protocol::event::Error{
                .server_id = "srv-1", .code = "busy", .message = "This server is already starting or running."}));

  worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", " list "}, {"reqId", "c-1"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ConsoleResponse>(),
            (protocol::event::ConsoleResponse{.server_id = "srv-1", .req_id = "c-1", .response = ""}));
  EXPECT_TRUE(worker
                  .wait_for<protocol::event::ServerLog>([](const protocol::event::ServerLog& log) {
                    return log.line == "There are 0 of a max of 20 players online:";
                  })
                  .has_value());

  worker.send({{"cmd", "status"}});
  auto running = worker.wait_for<protocol::event::Status>();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->servers.size(), 1u);
  EXPECT_EQ(running->servers[0].state, "running");

  worker.send({{"cmd", "stop"}, {"serverId", "srv-1"}});
  auto stopped = worker.wait_for<protocol::event::ServerStopped>();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->server_id, "srv-1");
  EXPECT_TRUE(test::eventually([&] { return owned_processes(owner).empty(); }));

  worker.send({{"cmd", "status"}});
  EXPECT_EQ(worker.take<protocol::event::Status>().servers.at(0).state, "stopped");
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  EXPECT_FALSE(worker.next_event().has_value());
}

// A program that cannot be started says which and why, as spawn_failed, whichever way it is
// started: the game of a descriptor (the script its runtime runs names a missing
// interpreter, or one that is not executable; also with a library preloaded before it), a
// Minecraft server's Java (missing, not executable, or its folder missing), and the
// companion beside a Minecraft server (the same three). The game and the server end as
// crashed; a server whose companion failed runs on until it is stopped.
TEST_F(SuperviseRun, AProgramThatCannotBeStartedSaysWhichAndWhy) {
  const fs::path scratch = dir_ / "scratch";
  const fs::path not_executable = scratch / "not-executable";
  fs::create_directories(scratch);
  test::write_file(not_executable, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  const fs::path missing = scratch / "missing";
  const fs::path game_program = fs::canonical(runtime_root()) / "fixture" / "bin" / "server";
  const std::string not_found = "No such file or directory";
  const std::string denied = "Permission denied";

  // The game's script, made to name `interpreter`.
  const auto game_run_by = [&](const fs::path& interpreter, bool preloaded) {
    test::write_executable(runtime_root() / "fixture" / "bin" / "server", "#!" + interpreter.string() + "\n");
    json request = start_request("game");
    if (preloaded) {
      request["descriptor"]["platforms"]["linux-x64"]["launch"]["env"] = {{"LD_PRELOAD", "libvantrel-test-preload.so"}};
    }
    return request;
  };
  const auto minecraft = [&](const std::string& java, const fs::path& folder) {
    return json{{"cmd", "start-minecraft"},      {"serverId", "mc"}, {"javaPath", java}, {"jarPath", "server.jar"},
                {"workingDir", folder.string()}, {"memoryMb", 256}};
  };
  const auto with_companion = [&](const fs::path& program, const fs::path& cwd) {
    test::install_fake_minecraft_server(server_dir());
    json request = minecraft("java", server_dir());
    request["companion"] = {{"label", "Geyser"}, {"program", program.string()}, {"cwd", cwd.string()}};
    return request;
  };

  struct Case {
    std::string name;
    std::function<json()> request;
    std::string message;           // of the one spawn_failed error
    std::string companion_line{};  // for a companion: its console line; the server then runs on
  };
  const std::vector<Case> cases = {
      {"a game whose script names a missing interpreter", [&] { return game_run_by(missing, false); },
       "could not start " + game_program.string() + ": " + not_found},
      {"a game whose script names an interpreter that is not executable",
       [&] { return game_run_by(not_executable, false); }, "could not start " + game_program.string() + ": " + denied},
      {"a game with a library preloaded whose script names a missing interpreter",
       [&] { return game_run_by(missing, true); }, "could not start " + game_program.string() + ": " + not_found},
      {"a Minecraft server whose Java is missing", [&] { return minecraft(missing.string(), server_dir()); },
       "could not start " + missing.string() + ": " + not_found},
      {"a Minecraft server whose Java is not executable",
       [&] { return minecraft(not_executable.string(), server_dir()); },
       "could not start " + not_executable.string() + ": " + denied},
      {"a Minecraft server whose folder is missing", [&] { return minecraft("java", missing); },
       "could not start java: its working folder " + missing.string() + " cannot be entered: " + not_found},
      {"a companion that is missing", [&] { return with_companion(missing, scratch); },
       "could not start " + missing.string() + ": " + not_found, "[Geyser] Failed to start: " + not_found},
      {"a companion that is not executable", [&] { return with_companion(not_executable, scratch); },
       "could not start " + not_executable.string() + ": " + denied, "[Geyser] Failed to start: " + denied},
      {"a companion whose folder is missing", [&] { return with_companion(not_executable, missing); },
       "could not start " + not_executable.string() + ": its working folder " + missing.string() +
           " cannot be entered: " + not_found,
       "[Geyser] Failed to start: its working folder " + missing.string() + " cannot be entered: " + not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    const json request = c.request();
    const std::string server_id = request["serverId"];
    worker.send(request);
    const auto error = worker.wait_for<protocol::event::Error>();
    if (!error) continue;  // the wait has recorded the failure; the worker goes with its game
    EXPECT_EQ(error->server_id, server_id);
    EXPECT_EQ(error->code, "spawn_failed");
    EXPECT_EQ(error->message, c.message);
    if (c.companion_line.empty()) {
      EXPECT_EQ(worker.wait_for<protocol::event::ServerCrashed>(),
                (protocol::event::ServerCrashed{.server_id = server_id, .code = std::nullopt, .tail = {}}));
    } else {
      EXPECT_TRUE(worker.wait_for<protocol::event::ServerLog>(
          [&](const protocol::event::ServerLog& log) { return log.line == c.companion_line && log.stream == "host"; }));
      ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());
      worker.send({{"cmd", "stop"}, {"serverId", server_id}});
      EXPECT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
    }
    worker.close_input();
    ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
    std::size_t errors = 0;
    for (const Event& event : worker.seen()) errors += holds<protocol::event::Error>(event) ? 1 : 0;
    EXPECT_EQ(errors, 1u);
  }
}

TEST_F(SuperviseRun, AnRconConsoleAnswersWithTheServersReply) {
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  const std::string owner = start_game(worker, "srv-1", /*rcon_console=*/true);
  worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "list"}, {"reqId", "c-1"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ConsoleResponse>(),
            (protocol::event::ConsoleResponse{
                .server_id = "srv-1", .req_id = "c-1", .response = "There are 0 of a max of 20 players online:"}));
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  EXPECT_TRUE(owned_processes(owner).empty());
}

// Both ends of a worker's life that do not come as a request: a terminate signal, and the
// end of its input. Either way the game is stopped first.
TEST_F(SuperviseRun, ASignalOrTheEndOfInputStopsTheGameBeforeShutdownComplete) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "closed input");
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    const std::string owner = start_game(worker, "srv-1");
    ASSERT_FALSE(owned_processes(owner).empty());
    if (by_signal) {
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);  // twice is the same as once
    } else {
      worker.close_input();
    }
    ASSERT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
    auto last = worker.next_event();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(holds<protocol::event::ShutdownComplete>(*last));
    EXPECT_EQ(worker.exit_status(), 0);
    EXPECT_TRUE(owned_processes(owner).empty());
  }
}

TEST_F(SuperviseRun, AKilledWorkerTakesItsGameAlongAndTheNextStartRecovers) {
  std::string owner;
  {
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    owner = start_game(worker, "srv-1");
    ASSERT_FALSE(owned_processes(owner).empty());
    ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
    // The game dies with the worker, by its parent-death signal.
    EXPECT_TRUE(test::eventually([&] { return owned_processes(owner).empty(); }));
  }
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  const std::string second = start_game(worker, "srv-1");
  EXPECT_NE(second, owner);
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
}

// A console command still being delivered when the worker shuts down does not hold the
// shutdown for the rest of its time limit: its request is answered with the failure of
// its route and `shutdown-complete` follows, while the remote console (here one that
// outlives the game and answers only after ten seconds) has not answered yet. The answer
// that comes later is never sent.
TEST(SuperviseMinecraft, ShutdownGivesUpAConsoleCommandStillInFlight) {
  test::TempDir dir;
  const fs::path folder = dir / "server";
  fs::create_directories(folder);
  test::write_executable(folder / "start.sh", "#!/bin/sh\nexec '" + test::test_program("fixture_game_server") +
                                                  "' --ready-line '[12:00:00] [Server thread/INFO]: Done (1.2s)! "
                                                  "For help, type \"help\"'\n");
  auto console = supervisor::testing::SourceRconPeer::start({.password = "rcon-pass"});
  ASSERT_TRUE(console.has_value()) << console.error();
  auto& peer = **console;

  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send({{"cmd", "start-minecraft"},
               {"serverId", "mc-1"},
               {"javaPath", "java"},
               {"workingDir", folder.string()},
               {"exePath", "start.sh"},
               {"rconPort", peer.port()},
               {"rconPassword", "rcon-pass"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());

  peer.set_behaviour({.mode = supervisor::testing::SourceRconPeer::Mode::answer, .delay = std::chrono::seconds(10)});
  worker.send({{"cmd", "console"}, {"serverId", "mc-1"}, {"command", "say hello"}, {"reqId", "c-1"}});
  ASSERT_TRUE(test::eventually([&] {
    const auto commands = peer.commands();
    return std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.text == "say hello"; });
  }));
  worker.send({{"cmd", "shutdown"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ServerStopped>(), (protocol::event::ServerStopped{.server_id = "mc-1"}));
  EXPECT_EQ(
      worker.wait_for<protocol::event::ConsoleResponse>(),
      (protocol::event::ConsoleResponse{
          .server_id = "mc-1", .req_id = "c-1", .response = "this server is not answering its console right now."}));
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  EXPECT_FALSE(worker.next_event().has_value());
  EXPECT_EQ(std::count_if(worker.seen().begin(), worker.seen().end(), holds<protocol::event::ConsoleResponse>), 1);
}

// A console request's `reqId` comes back as it was given: a number as that number, not
// refused for not being text; other kinds are refused as invalid fields.
TEST_F(SuperviseRun, AConsoleRequestIdComesBackAsGivenTextOrNumber) {
  auto id_of = [](auto value) {
    protocol::RequestId id;
    id.value = value;
    return id;
  };
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  struct Case {
    json req_id;
    protocol::RequestId echoed;
  };
  const std::vector<Case> cases = {
      {7, id_of(std::uint64_t{7})},
      {-3, id_of(std::int64_t{-3})},
      {2.5, id_of(2.5)},
      {"c-1", "c-1"},
  };
  // Answered by the dispatcher (no server yet), then by a sender delivering to a running one.
  for (const bool running : {false, true}) {
    if (running) (void)start_game(worker, "srv-1");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.req_id.dump());
      worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "list"}, {"reqId", c.req_id}});
      EXPECT_EQ(
          worker.wait_for<protocol::event::ConsoleResponse>(),
          (protocol::event::ConsoleResponse{
              .server_id = "srv-1", .req_id = c.echoed, .response = running ? "" : "The server is not running."}));
    }
  }
  worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "list"}, {"reqId", {{"n", 1}}}});
  EXPECT_EQ(worker.take<protocol::event::Error>().code, "descriptor_invalid");
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
}

// A remote console that answers with a reply that never ends costs the worker no more
// than the reply limit: the command fails as "not answering", and the worker stays small.
TEST_F(SuperviseRun, AFloodedConsoleReplyKeepsTheWorkerSmall) {
  for (const char* protocol : {"source", "minecraft"}) {
    SCOPED_TRACE(protocol);
    json request = start_request("srv-1", /*rcon_console=*/true);
    request["descriptor"]["console"]["rcon"]["protocol"] = protocol;
    request["descriptor"]["platforms"]["linux-x64"]["launch"]["args"].push_back("--rcon-flood");
    // The console's own "stop" would be flooded too.
    request["descriptor"]["stop"] = {{"via", "interrupt"}, {"graceMs", 10000}};

    Worker worker(test::measured_memory_environment());
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    worker.send(request);
    ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());
    const std::uint64_t before = test::peak_resident_kib(worker.pid());
    worker.send({{"cmd", "console"}, {"serverId", "srv-1"}, {"command", "list"}, {"reqId", "c-1"}});
    EXPECT_EQ(worker.take<protocol::event::ConsoleResponse>().response,
              "this server is not answering its console right now.");
    // The flood costs about the reply limit, 16 MiB, whatever the server sends.
    const std::uint64_t after = test::peak_resident_kib(worker.pid());
    EXPECT_LT(after - before, 32u * 1024u) << before << " KiB before, " << after << " KiB after";
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's own bookkeeping takes more than this before the worker does anything.
    EXPECT_LT(after, 64u * 1024u);
#endif

    worker.send({{"cmd", "shutdown"}});
    ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
    EXPECT_EQ(worker.exit_status(), 0);
  }
}

// Requests written faster than the worker answers them while nobody reads its answers:
// the worker reads no further once a few requests wait, so its input pipe fills and holds
// the writer, and the worker stays small. Once its answers are read, every request is
// answered, none lost.
TEST(Supervise, AFloodOfRequestsWaitsInThePipeWhileTheAnswersAreUnread) {
  Worker worker(test::measured_memory_environment());
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  const std::uint64_t before = test::peak_resident_kib(worker.pid());

  const std::string request = "{\"cmd\":\"status\"}\n";
  // Whole requests at most PIPE_BUF long, so that each write is taken whole or not at all.
  std::string block;
  while (block.size() + request.size() <= PIPE_BUF) block += request;
  ASSERT_EQ(::fcntl(worker.input(), F_SETFL, ::fcntl(worker.input(), F_GETFL) | O_NONBLOCK), 0);
  // Far more than the pipe, the reader's buffer and the waiting requests hold together.
  constexpr std::size_t kFlood = 8u * 1024u * 1024u;
  std::size_t written = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (written < kFlood) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the pipe neither took requests nor stayed full";
    const ssize_t n = ::write(worker.input(), block.data(), block.size());
    if (n > 0) {
      ASSERT_EQ(static_cast<std::size_t>(n), block.size());
      written += block.size();
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << errno;
    // A full pipe that gets no room for a while: the worker has stopped reading it.
    pollfd room{worker.input(), POLLOUT, 0};
    if (::poll(&room, 1, 3000) == 0) break;
  }
  EXPECT_LT(written, kFlood) << "the worker went on reading requests it could not answer";
  const std::uint64_t flooded = test::peak_resident_kib(worker.pid());
  EXPECT_LT(flooded - before, 16u * 1024u) << before << " KiB before, " << flooded << " KiB after";

  const std::size_t requests = written / request.size();
  for (std::size_t i = 0; i < requests; ++i) {
    ASSERT_TRUE(worker.wait_for<protocol::event::Status>().has_value()) << "answer " << i << " of " << requests;
  }
  ASSERT_EQ(::fcntl(worker.input(), F_SETFL, ::fcntl(worker.input(), F_GETFL) & ~O_NONBLOCK), 0);
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
}

// A launcher script that starts the real server without exec: a worker killed outright
// takes only the script along. The next start on the folder ends the server left
// behind, and runs as the one server there.
TEST_F(SuperviseRun, AServerLeftByAKilledWorkerIsEndedByTheNextStart) {
  test::write_file(runtime_root() / "fixture" / "bin" / "server",
                   "#!/bin/sh\n'" + test::test_program("fixture_game_server") + "' \"$@\"\n");
  std::string owner;
  {
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    owner = start_game(worker, "srv-1");
    ASSERT_EQ(owned_processes(owner).size(), 2u) << "the script and the server";
    ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
    // The script dies with the worker, the server under it lives on.
    ASSERT_TRUE(test::eventually([&] { return owned_processes(owner).size() == 1; }));
  }
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  const std::string second = start_game(worker, "srv-1");
  EXPECT_TRUE(owned_processes(owner).empty());
  EXPECT_EQ(owned_processes(second).size(), 2u);
  EXPECT_EQ(std::count_if(worker.seen().begin(), worker.seen().end(), holds<protocol::event::Error>), 0);
  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  EXPECT_TRUE(owned_processes(second).empty());
}

// A copy of a running server's folder, made as a user makes one (cp -a), carries the
// record of the server running in the original. A start in the copy runs a server of its
// own there and leaves the original running, unharmed and not reported as crashed.
TEST_F(SuperviseRun, AStartInACopiedFolderLeavesTheOriginalServerRunning) {
  Worker first;
  ASSERT_TRUE(first.wait_for<protocol::event::Ready>().has_value());
  const std::string original = start_game(first, "srv-1");
  ASSERT_EQ(owned_processes(original).size(), 1u);
  const fs::path copy = dir_ / "copy";
  const auto copied = test::run_program("cp", {"-a", server_dir().string(), copy.string()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_NE(test::read_file(copy / ".vantrel-server-owner").find(original), std::string::npos);

  // The game installed a second time, since a runtime serves one run at a time.
  testing::install_fixture_runtime(dir_ / "elsewhere", "fixture");
  Worker second;
  ASSERT_TRUE(second.wait_for<protocol::event::Ready>().has_value());
  json request = start_request("srv-2");  // its descriptor declares other free ports
  request["serverDir"] = copy.string();
  request["runtimeRoot"] = (dir_ / "elsewhere").string();
  const std::string own = start_game_with(second, request);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(owned_processes(original).size(), 1u) << "the original server runs on";
  EXPECT_EQ(owned_processes(own).size(), 1u);
  // The copy's record is its own now.
  EXPECT_NE(test::read_file(copy / ".vantrel-server-owner").find(own), std::string::npos);
  first.send({{"cmd", "status"}});
  EXPECT_EQ(first.take<protocol::event::Status>().servers.at(0).state, "running");

  for (Worker* worker : {&second, &first}) {
    worker->send({{"cmd", "shutdown"}});
    ASSERT_TRUE(worker->wait_for<protocol::event::ShutdownComplete>().has_value());
    EXPECT_EQ(worker->exit_status(), 0);
  }
  EXPECT_EQ(std::count_if(first.seen().begin(), first.seen().end(), holds<protocol::event::ServerCrashed>), 0);
  EXPECT_EQ(std::count_if(first.seen().begin(), first.seen().end(), holds<protocol::event::ServerStopped>), 1);
  EXPECT_TRUE(owned_processes(original).empty());
  EXPECT_TRUE(owned_processes(own).empty());
}

// One server folder, one run: a second start on it, from another worker or from the
// standalone command line, is refused while the first runs, even with the game installed
// elsewhere and on other ports.
TEST_F(SuperviseRun, TwoRunsNeverShareAServerFolder) {
  const std::string in_use =
      "Another server run is using this server folder, or its lock cannot be taken. Stop the other run, then try "
      "again.";
  testing::install_fixture_runtime(dir_ / "elsewhere", "fixture");
  Worker first;
  ASSERT_TRUE(first.wait_for<protocol::event::Ready>().has_value());
  const std::string owner = start_game(first, "srv-1");

  Worker second;
  ASSERT_TRUE(second.wait_for<protocol::event::Ready>().has_value());
  json request = start_request("srv-2");  // its descriptor declares other free ports
  request["runtimeRoot"] = (dir_ / "elsewhere").string();
  second.send(request);
  EXPECT_EQ(second.take<protocol::event::Error>(),
            (protocol::event::Error{.server_id = "srv-2", .code = "busy", .message = in_use}));

  test::write_file(dir_ / "game.json", fixture_descriptor(false).dump());
  supervisor::ChildCommand launch;
  launch.program = VANTREL_GAME_EXE;
  launch.args = {"launch",         "game.json", "--accept-licence", "--runtime-fetched",
                 "--runtime-root", "elsewhere", "--server-dir",     "server",
                 "--json"};
  launch.working_dir = dir_.path();
  launch.stdin_mode = supervisor::Stdio::null;
  launch.stdout_mode = supervisor::Stdio::pipe;
  launch.stderr_mode = supervisor::Stdio::null;
  auto standalone = supervisor::spawn_child(std::move(launch));
  ASSERT_TRUE(standalone.has_value());
  test::LineReader lines(standalone->stdout_pipe.get());
  auto refused = lines.until_prefix("{\"event\":\"error\"");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(protocol::parse_event_line(*refused),
            Event(protocol::event::Error{.server_id = "fixture", .code = "busy", .message = in_use}));
  auto status = standalone->handle->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(owned_processes(owner).size(), 1u) << "the first server runs alone";

  first.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(first.wait_for<protocol::event::ShutdownComplete>().has_value());
  // Free again once the first run has ended.
  second.send(request);
  std::string next;
  auto marker = second.wait_for<protocol::event::ServerLog>(
      [](const protocol::event::ServerLog& log) { return log.line.starts_with("env VANTREL_GAME_OWNER="); });
  if (marker) next = marker->line.substr(std::string_view("env VANTREL_GAME_OWNER=").size());
  ASSERT_TRUE(second.wait_for<protocol::event::ServerStarted>().has_value());
  EXPECT_FALSE(next.empty());
  second.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(second.wait_for<protocol::event::ShutdownComplete>().has_value());
}

TEST_F(SuperviseRun, TunnelsFollowTheFakeProxysLog) {
  auto conf = [&](const std::string& name, const std::vector<std::string>& steps) {
    std::string text = "[Interface]\n";
    for (const auto& step : steps) text += step + "\n";
    test::write_file(dir_ / name, text);
    return (dir_ / name).string();
  };
  const std::string timeout = "Handshake did not complete after 5 seconds, retrying (try 2)";
  auto tunnel = [&](const std::string& conf_path) {
    return json{{"cmd", "start-tunnel"},
                {"serverId", "srv-1"},
                {"binPath", test::test_program("fake_tunnel")},
                {"confPath", conf_path}};
  };

  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send(start_request("srv-1"));
  // Sent while the server is still starting: it waits, and starts once the server can be
  // reached.
  worker.send(
      tunnel(conf("failing.conf", {"out-crlf Interface up", "repeat 5 out " + timeout, "repeat 5 err " + timeout})));
  ASSERT_TRUE(worker.wait_for<protocol::event::TunnelStarted>().has_value());
  EXPECT_EQ(worker.wait_for<protocol::event::TunnelHandshakeFailed>(),
            (protocol::event::TunnelHandshakeFailed{.server_id = "srv-1"}));
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());

  worker.send(tunnel(conf("steady.conf", {"out Steady"})));
  ASSERT_TRUE(worker.wait_for<protocol::event::TunnelStarted>().has_value());
  // A second request for the running tunnel changes nothing and reports nothing.
  worker.send(tunnel(conf("unused.conf", {"exit 1"})));
  // Requests are handled in turn: a refusal would come before the answer to this.
  worker.send({{"cmd", "status"}});
  EXPECT_TRUE(worker.wait_for<protocol::event::Status>().has_value());
  for (const auto& event : worker.seen()) EXPECT_FALSE(holds<protocol::event::TunnelFailed>(event));

  worker.send({{"cmd", "stop"}, {"serverId", "srv-1"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
  // With the server gone the tunnel ends quietly; one for a stopped server is refused.
  worker.send(tunnel(conf("late.conf", {})));
  EXPECT_EQ(worker.take<protocol::event::TunnelFailed>().message,
            "The server stopped before its connection to the Vantrel network could open");

  worker.send(start_request("srv-1"));
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());
  worker.send(tunnel(conf("exiting.conf", {"sleep 200", "exit 1"})));
  ASSERT_TRUE(worker.wait_for<protocol::event::TunnelStarted>().has_value());
  EXPECT_EQ(worker.take<protocol::event::TunnelFailed>().message, "The connection to the gateway stopped.");

  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  const std::string diagnostics = worker.diagnostics_to_end();
  EXPECT_NE(diagnostics.find("srv-1: tunnel handshake timed out"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("srv-1: [wireproxy] Interface up\n"), std::string::npos) << diagnostics;
}

TEST_F(SuperviseRun, AHytaleStartWithoutASealKeySaysItsSignInIsNotKept) {
  const std::string note =
      "No system keyring was found, so your Fixture Game sign-in is not kept on this computer: you will sign in "
      "again the next time this server starts. To keep it, install GNOME Keyring or KWallet and restart Vantrel "
      "Desktop.";
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with a key" : "without a key");
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    json hello = {{"cmd", "hello"}, {"protocol", 1}};
    if (with_key) hello["sealKey"] = std::string(64, 'c');
    worker.send(hello);
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());

    json start = start_request("srv-h");
    start["descriptor"]["extension"] = {{"name", "hytale"},
                                        {"config",
                                         {{"clientId", "hytale-server"},
                                          {"scope", "openid offline"},
                                          {"deviceUrl", "https://oauth.example.com/device"},
                                          {"tokenUrl", "https://oauth.example.com/token"},
                                          {"profilesUrl", "https://account.example.com/profiles"},
                                          {"sessionUrl", "https://sessions.example.com/session"}}}};
    worker.send(start);
    ASSERT_TRUE(worker.wait_for<protocol::event::Error>().has_value());
    std::vector<std::string> notes;
    for (const auto& event : worker.seen()) {
      if (const auto* progress = std::get_if<protocol::event::FetchProgress>(&event);
          progress != nullptr && progress->phase == "extension") {
        EXPECT_EQ(progress->server_id, "srv-h");
        notes.push_back(progress->message.value_or(""));
      }
    }
    EXPECT_EQ(notes, with_key ? std::vector<std::string>{} : std::vector<std::string>{note});

    // Nothing of the sign-in reaches the disk without a key: at most the store's lock.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_ / "extensions/hytale", error)) {
      EXPECT_EQ(entry.path().filename(), ".lock");
    }
    worker.send({{"cmd", "shutdown"}});
    ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  }
}

// The pid the fake Minecraft server printed.
pid_t fake_server_pid(Worker& worker) {
  auto line = worker.wait_for<protocol::event::ServerLog>(
      [](const protocol::event::ServerLog& log) { return log.line.starts_with("pid "); });
  return line ? static_cast<pid_t>(std::stol(line->line.substr(4))) : 0;
}

// The environment of a worker run by the stand-in program whose Minecraft vendors are the
// fixture's; the fixture's root certificate is written into `dir` for it.
std::map<std::string, std::optional<std::string>> vendor_worker_env(test::MinecraftVendorsFixture& vendors,
                                                                    const fs::path& dir) {
  test::write_file(dir / "root.pem", test::MinecraftVendorsFixture::root_pem());
  return {{"VANTREL_TEST_VENDOR_PORT", std::to_string(vendors.http().port())},
          {"VANTREL_TEST_VENDOR_ROOT", (dir / "root.pem").string()}};
}

TEST(SuperviseMinecraft, AServerIsInstalledStartedCommandedAndStoppedThroughTheWorker) {
  test::MinecraftVendorsFixture vendors;
  vendors.publish_minecraft({{"1.21.1", test::fake_minecraft_server_jar(), 17}}, "1.21.1");
  test::TempDir dir;
  Worker worker(vendor_worker_env(vendors, dir.path()), test::test_program("minecraft_vendor_worker"), {});
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send({{"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());

  const std::uint16_t rcon_port = test::free_loopback_port();
  const std::string password = "rcon-Secret-42";
  worker.send({{"cmd", "start-minecraft"},
               {"serverId", "mc-1"},
               {"javaPath", "java"},
               {"workingDir", (dir / "server").string()},
               {"memoryMb", 256},
               {"rconPort", rcon_port},
               {"rconPassword", password},
               {"files",
                {{"eula", true},
                 {"serverProperties", json::array({json::array({"enable-rcon", "true"}),
                                                   json::array({"rcon.port", std::to_string(rcon_port)}),
                                                   json::array({"rcon.password", password})})}}},
               {"install", {{"loader", "vanilla"}, {"version", "1.21.1"}}}});
  auto installing = worker.wait_for<protocol::event::ServerLog>(
      [](const protocol::event::ServerLog& log) { return log.stream == "host" && log.line.starts_with("[Vantrel] "); });
  ASSERT_TRUE(installing.has_value());
  EXPECT_EQ(installing->server_id, "mc-1");
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value());
  EXPECT_TRUE(has_thread(worker.pid(), "minecraft-lifec"));
  worker.send({{"cmd", "status"}});
  EXPECT_EQ(worker.take<protocol::event::Status>().servers,
            (std::vector<protocol::ServerStateEntry>{{"mc-1", "running"}}));

  // Over the server's remote console, as its route says.
  worker.send({{"cmd", "console"}, {"serverId", "mc-1"}, {"command", "list"}, {"reqId", "c-1"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ConsoleResponse>(),
            (protocol::event::ConsoleResponse{
                .server_id = "mc-1", .req_id = "c-1", .response = "There are 0 of a max of 20 players online: "}));

  worker.send({{"cmd", "stop"}, {"serverId", "mc-1"}});
  EXPECT_EQ(worker.wait_for<protocol::event::ServerStopped>(), (protocol::event::ServerStopped{.server_id = "mc-1"}));
  EXPECT_EQ(test::read_file(dir / "server/world/level.dat"), "saved on stop\n");
  worker.close_input();
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
  for (const Event& event : worker.seen()) {
    if (const auto* log = std::get_if<protocol::event::ServerLog>(&event)) {
      EXPECT_EQ(log->line.find(password), std::string::npos) << log->line;
    }
  }
}

// A start request naming a modpack for a server folder that does not exist yet: the pack is
// installed into the folder the request made, then the loader it names. The stand-in loader
// leaves a launch jar that is no jar, so the run ends as a crash, never as an install error.
TEST(SuperviseMinecraft, AModpackServerIsInstalledIntoAFolderThatDoesNotExistYet) {
  test::MinecraftVendorsFixture vendors;
  vendors.publish_minecraft({{"1.21.1", test::fake_minecraft_server_jar(), 17}}, "1.21.1");
  vendors.publish_loader("fabric");
  test::TempDir dir;
  const fs::path cache = dir / "modpacks";
  fs::create_directories(cache);
  test::write_file(cache / "pack.mrpack",
                   test::mrpack_bytes(test::modpack_index("1.21.1", "fabric-loader", "0.16.5"),
                                      {test::ZipEntry::file("overrides/config/pack.toml", "difficulty = 3\n")}));
  Worker worker(vendor_worker_env(vendors, dir.path()), test::test_program("minecraft_vendor_worker"), {});
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send({{"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());

  const fs::path folder = dir / "server";
  worker.send({{"cmd", "start-minecraft"},
               {"serverId", "mc-1"},
               {"javaPath", "java"},
               {"workingDir", folder.string()},
               {"memoryMb", 256},
               {"install",
                {{"loader", "vanilla"},
                 {"modpack", {{"modpack", (cache / "pack.mrpack").string()}, {"cacheDir", cache.string()}}}}}});
  std::optional<Event> end;
  while (auto event = worker.next_event()) {
    if (holds<protocol::event::Error>(*event) || holds<protocol::event::ServerCrashed>(*event)) {
      end = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(end.has_value());
  const auto* failed = std::get_if<protocol::event::Error>(&*end);
  ASSERT_EQ(failed, nullptr) << failed->message;
  EXPECT_TRUE(worker
                  .wait_for<protocol::event::ServerLog>([](const protocol::event::ServerLog& log) {
                    return log.line == "[Vantrel] Setting up fabric 1.21.1 (the server's loader or version changed).";
                  })
                  .has_value());
  EXPECT_EQ(test::read_file(folder / "config/pack.toml"), "difficulty = 3\n");
  EXPECT_TRUE(fs::exists(folder / "fabric-server-launch.jar"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  worker.close_input();
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  EXPECT_EQ(worker.exit_status(), 0);
}

// The server started through a script that does not hand over to Java: killing the worker
// ends the script, but Java lives on until the next start on the folder ends it.
TEST(SuperviseMinecraft, AKilledWorkerLeavesNoJavaAfterTheNextStart) {
  test::TempDir dir;
  const fs::path folder = dir / "server";
  test::install_fake_minecraft_server(folder);
  test::write_executable(folder / "start.sh", "#!/bin/sh\njava -Xmx64M -jar server.jar nogui\n");
  const json request = {{"cmd", "start-minecraft"},
                        {"serverId", "mc-1"},
                        {"javaPath", "java"},
                        {"workingDir", folder.string()},
                        {"exePath", "start.sh"},
                        {"demux",
                         {{"listenPort", test::free_loopback_port()},
                          {"java", json::array({"127.0.0.1", test::free_loopback_port()})},
                          {"signaling", {{"host", "127.0.0.1"}, {"port", test::free_loopback_port()}}}}}};
  pid_t first_java = 0;
  {
    Worker first;
    ASSERT_TRUE(first.wait_for<protocol::event::Ready>().has_value());
    first.send(request);
    first_java = fake_server_pid(first);
    ASSERT_GT(first_java, 0);
    ASSERT_TRUE(first.wait_for<protocol::event::ServerStarted>().has_value());
    EXPECT_TRUE(has_thread(first.pid(), "minecraft-lifec"));
    EXPECT_TRUE(has_thread(first.pid(), "crossplay-demux"));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)first.exit_status();
  }
  EXPECT_TRUE(test::process_alive(first_java)) << "the Java server outlived its killed worker";

  Worker second;
  ASSERT_TRUE(second.wait_for<protocol::event::Ready>().has_value());
  second.send(request);
  const pid_t second_java = fake_server_pid(second);
  ASSERT_TRUE(second.wait_for<protocol::event::ServerStarted>().has_value());
  EXPECT_FALSE(test::process_alive(first_java));
  EXPECT_NE(second_java, first_java);
  EXPECT_TRUE(test::process_alive(second_java));
  second.send({{"cmd", "stop"}, {"serverId", "mc-1"}});
  EXPECT_EQ(second.wait_for<protocol::event::ServerStopped>(), (protocol::event::ServerStopped{.server_id = "mc-1"}));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(second_java); }));
}

// A sign-in an earlier version kept in its plain form (no key then) is read by the real
// worker with or without a key, and signing out removes it.
TEST_F(SuperviseRun, AKeptHytaleSignInIsReportedAndForgotten) {
  const fs::path kept = dir_ / "extensions/hytale/store.bin";
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with a key" : "without a key");
    fs::create_directories(kept.parent_path());
    test::write_file(
        kept, std::string("\x03hytale\x00", 8) + R"({"account":"Ann","issuedAt":5,"refreshToken":"r","version":1})");
    Worker worker;
    ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    if (with_key) {
      worker.send({{"cmd", "hello"}, {"protocol", 1}, {"sealKey", std::string(64, 'c')}});
      ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
    }
    worker.send({{"cmd", "extension-status"},
                 {"reqId", "q1"},
                 {"runtimeRoot", runtime_root().string()},
                 {"extension", "hytale"}});
    EXPECT_EQ(worker.take<protocol::event::ExtensionStatus>(),
              (protocol::event::ExtensionStatus{
                  .extension = "hytale", .signed_in = true, .account = "Ann", .lapsed = true, .req_id = "q1"}));
    worker.send({{"cmd", "extension-forget"},
                 {"reqId", "q2"},
                 {"runtimeRoot", runtime_root().string()},
                 {"extension", "hytale"}});
    EXPECT_EQ(worker.take<protocol::event::ExtensionStatus>(
                  [](const protocol::event::ExtensionStatus& e) { return e.req_id == "q2"; }),
              (protocol::event::ExtensionStatus{.extension = "hytale",
                                                .signed_in = false,
                                                .account = std::nullopt,
                                                .lapsed = std::nullopt,
                                                .req_id = "q2"}));
    EXPECT_FALSE(fs::exists(kept));
    worker.send({{"cmd", "shutdown"}});
    ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
  }
}

// A Palworld server (a stand-in serving the REST administration API) run through the real
// worker: ready by its API, its players from it, and stopped through it with a save and a
// shutdown that it honours by itself, well inside the grace.
TEST_F(SuperviseRun, APalworldServerIsWatchedAndStoppedThroughItsAdminApi) {
  const fs::path folder = runtime_root() / "palworld-stand-in";
  fs::create_directories(folder / "bin");
  test::write_file(folder / "bin/server", "#!/bin/sh\nexec '" + test::test_program("palworld_stand_in") + "' \"$@\"\n");
  fs::permissions(folder / "bin/server", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  test::write_file(folder / ".vantrel-build", "stand-in\n");
  const std::uint16_t rest = test::free_loopback_port();
  const json descriptor = {
      {"schema", 0},
      {"id", "palworld-stand-in"},
      {"name", "Palworld Stand-in"},
      {"hosts", {"linux-x64"}},
      {"platforms",
       {{"linux-x64",
         {{"runtime",
           {{"source", "direct"},
            {"url", "https://files.example.test/palworld/server.zip"},
            {"sha256", std::string(64, 'a')},
            {"extract", "zip"}}},
          {"launch",
           {{"exe", "bin/server"},
            {"args", {"--port", "{port:rest}"}},
            {"env", {{"PAL_ADMIN_PASSWORD", "{secret:admin}"}}}}}}}}},
      {"ready", {{"marker", "a line this server never prints"}}},
      {"console", {{"via", "none"}}},
      {"stop", {{"via", "extension"}, {"graceMs", 20000}}},
      {"ports", {{{"name", "rest"}, {"proto", "tcp"}, {"port", rest}, {"expose", false}}}},
      {"extension", {{"name", "palworld"}, {"config", {{"shutdownWait", 1}}}}},
  };
  Worker worker;
  ASSERT_TRUE(worker.wait_for<protocol::event::Ready>().has_value());
  worker.send({{"cmd", "start"},
               {"serverId", "srv-p"},
               {"descriptor", descriptor},
               {"serverDir", server_dir().string()},
               {"runtimeRoot", runtime_root().string()},
               {"serverName", "Test"},
               {"secrets", {{"admin", "pw-9"}}},
               {"licenceAccepted", true},
               {"runtimeFetched", true}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStarted>().has_value()) << [&] {
    std::string all;
    for (const auto& event : worker.seen()) all += protocol::format_event_line(event);
    return all + worker.diagnostics();
  }();
  const auto players = worker.take<protocol::event::Players>();
  EXPECT_EQ(
      players,
      (protocol::event::Players{
          .server_id = "srv-p",
          .count = 3,
          .max = std::nullopt,
          .players = {{"Alice", "123456", "steam"}, {"Bob", "AB12", "xbox"}, {"Cy", std::nullopt, std::nullopt}}}));

  const auto stop_asked = std::chrono::steady_clock::now();
  worker.send({{"cmd", "stop"}, {"serverId", "srv-p"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ServerStopped>().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, std::chrono::seconds(15));

  std::vector<std::string> lines;
  std::vector<std::string> host_lines;
  for (const auto& event : worker.seen()) {
    if (const auto* log = std::get_if<protocol::event::ServerLog>(&event)) {
      (log->stream == "host" ? host_lines : lines).push_back(log->line);
    }
  }
  auto holds_line = [](const std::vector<std::string>& in, std::string_view part) {
    return std::any_of(in.begin(), in.end(),
                       [part](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(holds_line(host_lines, "Ready: the palworld extension found the server answering."));
  EXPECT_TRUE(holds_line(host_lines, "Palworld saved the world"));
  EXPECT_TRUE(holds_line(lines, "REST accessed endpoint /v1/api/info"));
  EXPECT_FALSE(holds_line(lines, "/v1/api/players")) << "the player poll's own lines are hidden";
  EXPECT_TRUE(holds_line(lines, "saved the world"));
  EXPECT_TRUE(holds_line(lines, R"(shutdown asked {"message":"The server is shutting down.","waittime":1})"));
  EXPECT_TRUE(holds_line(lines, "exiting after the wait"));
  EXPECT_FALSE(holds_line(lines, "got SIGTERM"));
  EXPECT_TRUE(worker.seen().end() == std::find_if(worker.seen().begin(), worker.seen().end(),
                                                  [](const Event& e) { return holds<protocol::event::Error>(e); }));

  worker.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(worker.wait_for<protocol::event::ShutdownComplete>().has_value());
}

}  // namespace
}  // namespace vantrel::game::runner
