#include "game/host/workers/server_workers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/process_limits.hpp"
#include "support/scripted_worker_log.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::HostClient;
using test::HostProcess;

// A host whose workers are the scripted worker, with one application client.
struct ScriptedHost {
  test::TempDir dir;
  fs::path folder = dir / "h";
  fs::path log = dir / "worker.log";
  std::optional<HostProcess> process;
  std::optional<HostClient> client;

  explicit ScriptedHost(std::map<std::string, std::optional<std::string>> env = {}) {
    supervisor::ChildCommand command;
    command.program = test::test_program("scripted_host");
    command.args = {"host"};
    command.env_changes = std::move(env);
    command.env_changes["VANTREL_HOST_DIR"] = folder.string();
    command.env_changes["SCRIPTED_WORKER_LOG"] = log.string();
    command.env_changes["VANTREL_SEAL_KEY_FILE"] = std::nullopt;
    process = HostProcess::start_command(command);
    EXPECT_TRUE(process->wait_listening());
    client = connect();
  }

  [[nodiscard]] std::optional<HostClient> connect() const { return HostClient::connect(folder / "host.sock"); }

  // The lines the workers received, in order, without the host's own status polls.
  [[nodiscard]] std::vector<std::string> worker_lines() const { return test::scripted_worker_requests(log); }

  // Everything the client got before the answer to a status request.
  std::vector<Value> events_until_status(HostClient& c) {
    c.send(R"({"cmd":"status"})");
    std::vector<Value> events;
    while (auto event = c.next_event()) {
      if ((*event)["event"] == "status") break;
      events.push_back(std::move(*event));
    }
    return events;
  }

  bool console(HostClient& c, std::string_view server_id, std::string_view command) {
    return c.send(Value{{"cmd", "console"}, {"serverId", server_id}, {"command", command}, {"reqId", "c"}});
  }

  // The ownership name of the game job the worker of `server_id` runs, as the worker tells it.
  std::string job_owner(std::string_view server_id) {
    console(*client, server_id, "owner");
    const auto owner = client->event_of("console-response");
    return owner ? (*owner)["response"].get<std::string>() : std::string();
  }

  // The pid of the worker that runs `server_id`, as the worker itself tells it.
  pid_t worker_pid(std::string_view server_id) {
    console(*client, server_id, "pid");
    return std::stoi(client->event_of("console-response").value()["response"].get<std::string>());
  }
};

Value start_request(std::string_view server_id) {
  return Value{{"cmd", "start"},
               {"serverId", server_id},
               {"descriptor", {{"id", "fixture"}}},
               {"container", true},
               {"backup", {{"repo", "rest:https://r"}}},
               {"restore", "latest"},
               {"reqId", "r1"}};
}

TEST(ServerWorkers, ANewWorkerHearsHelloThenTheRequest) {
  ScriptedHost host;
  const std::string key(64, 'a');
  host.client->send(Value{{"cmd", "hello"}, {"protocol", 1}, {"sealKey", key}});
  ASSERT_TRUE(host.client->event_of("ready"));
  host.client->send(start_request("s1"));
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-ports","ports":[{"name":"game","port":1}],"serverId":"s1"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-started","serverId":"s1"})");
  const auto lines = host.worker_lines();
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], fmt::format(R"({{"cmd":"hello","protocol":1,"sealKey":"{}"}})", key));
  EXPECT_EQ(lines[1], R"({"cmd":"start","descriptor":{"id":"fixture"},"reqId":"r1","serverId":"s1"})");

  // A second start of a running server is answered from what the host knows.
  auto other = host.connect();
  ASSERT_TRUE(other);
  EXPECT_EQ(host.events_until_status(*other).size(), 0u);  // registered by now
  host.client->send(start_request("s1"));
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-ports","ports":[{"name":"game","port":1}],"serverId":"s1"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-started","serverId":"s1"})");
  EXPECT_EQ(other->next_line(), R"({"event":"server-ports","ports":[{"name":"game","port":1}],"serverId":"s1"})");
  EXPECT_EQ(host.worker_lines().size(), 2u);

  // The worker's own ready and shutdown-complete never reach a client; its other lines
  // do, key-sorted.
  host.console(*host.client, "s1", R"(emit {"event":"ready","protocol":1})");
  host.console(*host.client, "s1", R"(emit {"event":"shutdown-complete"})");
  host.console(*host.client, "s1", R"(emit {"serverId":"s1","event":"players","players":[]})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"players","players":[],"serverId":"s1"})");
}

TEST(ServerWorkers, LinesThatAreNoEventAreSkipped) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.console(*host.client, "s1", "emit-hex 7b2266ff227d");  // {"f\xff"}
  host.console(*host.client, "s1", "emit [1,2]");
  host.console(*host.client, "s1", R"(emit {"event":"custom","serverId":"s1"})");
  EXPECT_EQ(host.client->event_of("custom").value()["serverId"], "s1");
  host.process->read_rest(std::chrono::milliseconds(200));
  std::size_t skipped = 0;
  for (const auto& line : host.process->lines())
    skipped += line.ends_with("A worker wrote a line that is not an event.");
  EXPECT_EQ(skipped, 2u);
}

TEST(ServerWorkers, AWorkerThatEndsUnannouncedIsReportedAsACrash) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.console(*host.client, "s1", "grandchild");
  const auto grandchild = host.client->event_of("console-response");
  ASSERT_TRUE(grandchild);
  const pid_t sleeper = std::stoi((*grandchild)["response"].get<std::string>());
  host.console(*host.client, "s1", "die");
  EXPECT_EQ(
      host.client->next_line(),
      R"({"code":null,"event":"server-crashed","serverId":"s1","tail":["[Vantrel] The server stopped unexpectedly."],"tailNotShown":true})");
  // The command the worker died of is answered for it.
  EXPECT_EQ(host.client->next_line(),
            R"({"event":"console-response","reqId":"c","response":"The server is not running.","serverId":"s1"})");
  // What carried the worker's ownership marker goes with it.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(sleeper); }));
  EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
}

// A game that forks without end as its worker dies: its forkers carry the worker's
// ownership marker, and once the host has handled the end, nothing that carries it is
// left. The worker led the tree's process group and has been collected, so the group
// cannot be killed at once: a pass kills what its scan found, one by one, and what the
// forkers start meanwhile escapes it.
TEST(ServerWorkers, AGameThatForksWithoutEndGoesWithItsWorker) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  const std::string name = host.job_owner("s1");
  ASSERT_FALSE(name.empty());
  // Short-lived children without pause, bounded so that a game left behind ends by itself.
  host.console(*host.client, "s1",
               "spawn for f in 1 2 3; do (i=0; while [ $i -lt 2000 ]; do sleep 0.5 & i=$((i+1)); done) & done");
  ASSERT_TRUE(host.client->event_of("console-response"));
  ASSERT_TRUE(test::eventually([&] {
    auto found = supervisor::find_owned_processes(name);
    return found && found->size() >= 30;
  })) << "the game does not fork";

  host.console(*host.client, "s1", "die");
  ASSERT_TRUE(host.client->event_of("server-crashed"));
  ASSERT_TRUE(host.client->status());  // the host has handled the end
  auto left = supervisor::find_owned_processes(name);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(left->empty()) << left->size() << " processes of the game are left";
  EXPECT_TRUE(supervisor::kill_and_wait_game_tree(name, std::nullopt).has_value());
}

// A neighbour of the same user that keeps hundreds of processes coming and going and holds
// their memory locks most of the time (process_crowd): reading every process's environment
// beside it takes seconds. Ended with its whole group by the test.
struct ProcessCrowd {
  supervisor::ChildProcess child;

  explicit ProcessCrowd(int forkers) {
    supervisor::ChildCommand command;
    command.program = test::test_program("process_crowd");
    command.args = {std::to_string(forkers), "300", "90"};
    command.stdout_mode = supervisor::Stdio::pipe;
    command.own_process_group = true;
    auto started = supervisor::spawn_child(std::move(command));
    if (!started) throw std::runtime_error(supervisor::os_error_text(started.error()));
    child = std::move(*started);
    test::LineReader out(child.stdout_pipe.get());
    if (out.next() != "ready") throw std::runtime_error("the crowd did not start");
  }
  ~ProcessCrowd() {
    (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(-pid, SIGKILL); });
    (void)child.handle->wait();
  }
};

// A game that left its worker's process group and session, as a daemon does, when its
// worker dies beside a neighbour whose processes make every look through all of the user's
// processes take seconds: only that look finds the daemon. The end of the worker's tree
// runs beside the loop, and another client is answered at once all the while; the look goes
// on past it until the daemon has gone.
TEST(ServerWorkers, AWorkersTreeThatTakesLongToEndHoldsUpNothingElseTheHostDoes) {
  ScriptedHost host;
  auto other = host.connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->status());
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  const std::string name = host.job_owner("s1");
  ASSERT_FALSE(name.empty());
  const fs::path daemon_pid = host.dir / "daemon.pid";
  host.console(*host.client, "s1",
               fmt::format("spawn setsid sh -c 'echo $$ > {}; exec sleep 120' &", daemon_pid.string()));
  ASSERT_TRUE(host.client->event_of("console-response"));
  pid_t daemon = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream(daemon_pid) >> daemon;
    return daemon > 0;
  }));
  struct DaemonGuard {
    pid_t pid;
    ~DaemonGuard() {
      if (test::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  } guard{daemon};
  ASSERT_NE(::getsid(daemon), ::getsid(0)) << "the daemon did not leave the session";

  const ProcessCrowd crowd(20);
  host.console(*host.client, "s1", "die");
  // Until the crash is told, the end of the tree is under way; a status asked meanwhile is
  // answered at once, which a loop waiting on the tree could not do. Three seconds leave room
  // for a loaded machine; a look through the crowd takes several.
  int answered = 0;
  std::optional<Value> crash;
  while (!crash) {
    ASSERT_TRUE(other->status(std::chrono::seconds(3))) << "a status went unanswered while the tree was ended";
    ++answered;
    crash = host.client->event_of("server-crashed", std::chrono::milliseconds(200));
  }
  EXPECT_GE(answered, 3) << "the tree's end was over too soon to tell";
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(daemon); })) << "the daemon outlived its worker";
}

// What a worker was handed and ends without answering is answered by the host once the
// worker has gone, as it would have been a moment later with no worker to take it: a stop
// with `server-stopped` (a crash the clients are told of answers it too), each console
// command with "The server is not running." to its sender. A stop that crosses the
// worker's own report of a crash is answered once: by the worker, which answers it after
// that report, or, when the host reads it only after that report, as a stop with nobody
// to take it.
TEST(ServerWorkers, WhatAWorkerEndsWithoutAnsweringIsAnsweredByTheHost) {
  const auto console = [](std::string_view req_id, std::string_view command) {
    return core::json::write_compact(
        Value{{"cmd", "console"}, {"serverId", "s1"}, {"command", command}, {"reqId", req_id}});
  };
  const auto not_running = [](std::string_view req_id) {
    return fmt::format(
        R"({{"event":"console-response","reqId":"{}","response":"The server is not running.","serverId":"s1"}})",
        req_id);
  };
  const std::string stop = R"({"cmd":"stop","serverId":"s1"})";
  struct Case {
    std::string what;
    std::vector<std::string> requests;  // sent together once the server runs
    // Everything the client gets after them: the first in order, then the host's answers
    // for what the worker left, in any order among themselves.
    std::vector<std::string> lines;
    // Lines of which exactly one comes among the answers as well.
    std::vector<std::string> one_of = {};
  };
  const Case cases[] = {
      {"a stop the worker never answers, ending once it has said that its server crashed",
       {console("i", "ignore-stops"), stop,
        console("e", R"(emit {"event":"status","servers":[{"serverId":"s1","state":"crashed"}]})")},
       {R"({"event":"console-response","reqId":"i","response":"ignoring stops","serverId":"s1"})",
        R"({"code":null,"event":"server-stopped","serverId":"s1"})", not_running("e")}},
      {"console commands still waiting for their answers when the worker dies",
       {console("h", "hold"), console("d", "die")},
       {R"({"code":null,"event":"server-crashed","serverId":"s1","tail":["[Vantrel] The server stopped unexpectedly."],"tailNotShown":true})",
        not_running("h"), not_running("d")}},
      {"a stop that crosses the worker's report of a crash",
       {console("e", R"(emit {"event":"server-crashed","serverId":"s1","code":3,"tail":[]})"), stop},
       {R"({"code":3,"event":"server-crashed","serverId":"s1","tail":[]})", not_running("e")},
       {R"({"code":0,"event":"server-stopped","serverId":"s1"})",
        R"({"code":null,"event":"server-stopped","serverId":"s1"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    host.client->send(start_request("s1"));
    ASSERT_TRUE(host.client->event_of("server-started"));
    std::string together;
    for (const auto& request : c.requests) together += request + "\n";
    ASSERT_TRUE(host.client->send_raw(together));
    EXPECT_EQ(host.client->next_line().value_or(""), c.lines.front());
    std::vector<std::string> expected(c.lines.begin() + 1, c.lines.end());
    std::vector<std::string> answers;
    std::size_t one_of_seen = 0;
    while (answers.size() < expected.size() || one_of_seen < (c.one_of.empty() ? 0u : 1u)) {
      std::string line = host.client->next_line().value_or("");
      if (line.empty()) break;
      if (std::ranges::find(c.one_of, line) != c.one_of.end()) {
        ++one_of_seen;
      } else {
        answers.push_back(std::move(line));
      }
    }
    EXPECT_EQ(one_of_seen, c.one_of.empty() ? 0u : 1u);
    std::sort(answers.begin(), answers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
    ASSERT_TRUE(test::eventually([&] {
      const auto status = host.client->status();
      return status && (*status)["servers"].empty();
    })) << "the worker did not go";
    EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
  }
}

// A stop the worker is handed just as its game ends before it was ready: the worker's
// reports of that end (its error, then the crash) cross the stop. Everyone hears of the
// crash once; the stop's sender also gets its answer, once: the worker's, which it sends
// after its crash report, or the host's when the worker ends without one. A client that
// only follows the server hears of no stop.
TEST(ServerWorkers, AStopThatAWorkersCrashReportCrossesIsAnsweredOnceToItsSender) {
  const std::string error =
      R"({"code":"spawn_failed","event":"error","message":"The game exited before it became ready. Check its last console lines.","serverId":"s1"})";
  const std::string crashed = R"({"code":1,"event":"server-crashed","serverId":"s1","tail":["bye"]})";
  struct Case {
    std::string what;
    std::string worker_then;  // what the worker does after its crash report
    std::string answer;       // what the stop's sender gets after the crash
  };
  const Case cases[] = {
      {"the worker answers the stop after its crash report", "answer", R"({"event":"server-stopped","serverId":"s1"})"},
      {"the worker ends after its crash report without answering the stop", "end",
       R"({"code":null,"event":"server-stopped","serverId":"s1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    host.client->send(start_request("s1"));
    ASSERT_TRUE(host.client->event_of("server-started"));
    auto follower = host.connect();
    ASSERT_TRUE(follower);
    ASSERT_TRUE(follower->status());
    host.console(*host.client, "s1", "crash-at-stop " + c.worker_then);
    ASSERT_EQ(host.client->event_of("console-response").value()["response"], "armed");
    ASSERT_EQ(follower->event_of("console-response").value()["response"], "armed");

    host.client->send(R"({"cmd":"stop","serverId":"s1"})");
    EXPECT_EQ(host.client->next_line(), error);
    EXPECT_EQ(host.client->next_line(), crashed);
    EXPECT_EQ(host.client->next_line(), c.answer);
    auto watcher = host.connect();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(test::eventually([&] {
      const auto status = watcher->status();
      return status && (*status)["servers"].empty();
    })) << "the worker did not go";
    // Nothing more once the worker has gone, and the follower heard of the end alone.
    EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
    std::vector<std::string> followed;
    for (const auto& event : host.events_until_status(*follower)) followed.push_back(core::json::write_compact(event));
    EXPECT_EQ(followed, (std::vector<std::string>{error, crashed}));
  }
}

// Console commands that a worker reads but does not answer: the host keeps what it owes
// their senders only up to its limit, refuses the commands past it as it refuses those a
// worker has no room for, and has room again once the worker has answered.
TEST(ServerWorkers, ConsoleCommandsAWorkerLeavesUnansweredAreKeptOnlyUpToALimit) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  // Ids of 25,604 bytes as JSON text: 40 of them fit in 1 MiB, and a 41st not.
  const std::string id_tail(25 * 1024, 'x');
  constexpr int kCommands = 50;
  std::string together;
  for (int i = 0; i < kCommands; ++i) {
    together += core::json::write_compact(Value{{"cmd", "console"},
                                                {"serverId", "s1"},
                                                {"command", "hold"},
                                                {"reqId", fmt::format("{:02}{}", i, id_tail)}}) +
                "\n";
  }
  ASSERT_TRUE(host.client->send_raw(together));
  std::vector<int> refused;
  for (const auto& event : host.events_until_status(*host.client)) {
    ASSERT_EQ(event.value("code", ""), "busy") << event.dump().substr(0, 200);
    refused.push_back(std::stoi(event["reqId"].get<std::string>().substr(0, 2)));
  }
  std::vector<int> past_the_limit;
  for (int i = 40; i < kCommands; ++i) past_the_limit.push_back(i);
  EXPECT_EQ(refused, past_the_limit);

  host.client->send(R"({"cmd":"console","serverId":"s1","command":"release","reqId":"r"})");
  int held = 0;
  while (auto event = host.client->event_of("console-response")) {
    if ((*event)["response"] == "released") break;
    ++held;
  }
  EXPECT_EQ(held, 40);
  host.client->send(R"({"cmd":"console","serverId":"s1","command":"echo","reqId":"again"})");
  const auto again = host.client->event_of("console-response");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["reqId"], "again");
}

TEST(ServerWorkers, AStopEndsTheWorkerWithoutACrash) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_EQ(host.client->next_line(), R"({"code":0,"event":"server-stopped","serverId":"s1"})");
  // Once the worker has gone the server is no longer listed, and no crash came before.
  ASSERT_TRUE(test::eventually([&] {
    const auto status = host.client->status();
    return status && (*status)["servers"].empty();
  }));
  EXPECT_EQ(host.worker_lines().back(), R"({"cmd":"stop","serverId":"s1"})");
}

TEST(ServerWorkers, StartsWhileTheOldWorkerClosesWaitAndTheNewestWins) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.console(*host.client, "s1", "hang");
  ASSERT_TRUE(host.client->event_of("console-response"));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped"));

  auto second = host.connect();
  ASSERT_TRUE(second);
  host.client->send(R"({"cmd":"start","serverId":"s1","reqId":"first"})");
  EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
  second->send(R"({"cmd":"start","serverId":"s1","reqId":"second"})");
  EXPECT_EQ(
      host.client->next_line(),
      R"({"code":"busy","event":"error","message":"A newer start of this server replaced this one.","reqId":"first","serverId":"s1"})");
  // A stop drops the pending start; with no worker to tell, the stop is answered at once.
  second->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_EQ(second->next_line(), R"({"code":null,"event":"server-stopped","serverId":"s1"})");
  // The hanging worker does not stop the loop from answering.
  auto third = host.connect();
  ASSERT_TRUE(third);
  third->send(R"({"cmd":"status"})");
  EXPECT_TRUE(third->next_line());
}

// Starts that come while the server's worker is stopping (sent with the stop, before the
// worker has answered it) wait for it as starts behind an ending worker do: the newest
// one runs on a new worker once the old one has gone, and the one it replaced is told.
TEST(ServerWorkers, StartsSentWithAStopWaitForItAndTheNewestRunsOnANewWorker) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  const pid_t worker = host.worker_pid("s1");
  // The worker answers the stop only when let, so that the starts surely come first.
  host.console(*host.client, "s1", "stop-on-signal");
  ASSERT_EQ(host.client->event_of("console-response").value()["response"], "armed");

  ASSERT_TRUE(host.client->send_raw(R"({"cmd":"stop","serverId":"s1"})"
                                    "\n"
                                    R"({"cmd":"start","serverId":"s1","reqId":"first"})"
                                    "\n"
                                    R"({"cmd":"start","serverId":"s1","reqId":"second"})"
                                    "\n"));
  const auto before_the_stop = host.events_until_status(*host.client);
  ASSERT_EQ(before_the_stop.size(), 1u);
  EXPECT_EQ(
      core::json::write_compact(before_the_stop.front()),
      R"({"code":"busy","event":"error","message":"A newer start of this server replaced this one.","reqId":"first","serverId":"s1"})");
  ASSERT_EQ(::kill(worker, SIGUSR1), 0);
  EXPECT_EQ(host.client->next_line(), R"({"code":0,"event":"server-stopped","serverId":"s1"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-ports","ports":[{"name":"game","port":1}],"serverId":"s1"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"server-started","serverId":"s1"})");
  const auto lines = host.worker_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{R"({"cmd":"stop","serverId":"s1"})", R"({"cmd":"hello","protocol":1})",
                                      R"({"cmd":"start","reqId":"second","serverId":"s1"})"}));
  EXPECT_NE(host.worker_pid("s1"), worker);
}

TEST(ServerWorkers, AStalledWorkerDoesNotBlockTheHost) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  const pid_t worker = host.worker_pid("s1");
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // Far more than a pipe holds, for a worker that reads nothing.
  const std::string command(60'000, 'x');
  for (int i = 0; i < 20; ++i) host.console(*host.client, "s1", command);
  auto other = host.connect();
  ASSERT_TRUE(other);
  other->send(R"({"cmd":"status"})");
  EXPECT_TRUE(other->next_line());
  ::kill(worker, SIGKILL);
  ::kill(worker, SIGCONT);
}

TEST(ServerWorkers, AWorkerWhoseInputCannotBeWrittenIsReportedAsACrashWithTheReason) {
  struct Case {
    const char* what;
    int signal;
    Value code;
  };
  for (const Case& c : {Case{"it then stops as its input ended", SIGTERM, 0}, Case{"it is killed", SIGKILL, nullptr}}) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    host.client->send(start_request("s1"));
    ASSERT_TRUE(host.client->event_of("server-started"));
    const pid_t worker = host.worker_pid("s1");
    // The worker no longer reads: the host's next line to it fails.
    host.console(*host.client, "s1", "close-input");
    ASSERT_EQ(host.client->event_of("console-response").value()["response"], "closed");
    host.console(*host.client, "s1", "list");
    EXPECT_EQ(host.client->next_line(),
              R"({"event":"console-response","reqId":"c","response":"The server is not running.","serverId":"s1"})");
    EXPECT_TRUE(host.process->line_with("] s1: closed its worker's input, which could not be written to: Broken pipe"));

    ASSERT_EQ(::kill(worker, c.signal), 0);
    EXPECT_EQ(host.client->next_event(), (Value{{"code", c.code},
                                                {"event", "server-crashed"},
                                                {"serverId", "s1"},
                                                {"tail",
                                                 {"[Vantrel] The host could not write to the server's worker: "
                                                  "Broken pipe.",
                                                  "[Vantrel] The server stopped unexpectedly."}},
                                                {"tailNotShown", true}}));
    EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
  }
}

TEST(ServerWorkers, AWorkerWhoseOutputReaderCannotStartGoesAndItsStartFails) {
  auto limit = test::TaskLimit::make();
  if (!limit) GTEST_SKIP() << "needs a task limit: " << limit.error();
  ScriptedHost host;
  // Answered once the host's start is over.
  EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
  ASSERT_NO_FATAL_FAILURE(limit->add(host.process->pid()));
  // Room for one more task: the worker's process takes it, and its reader finds none. A
  // task of the host's that ends in between leaves room for both, one that starts for
  // neither; each new try leaves room for one again.
  std::string refused;
  for (int attempt = 0; attempt < 5 && refused.empty(); ++attempt) {
    const std::string id = fmt::format("s{}", attempt);
    ASSERT_NO_FATAL_FAILURE(limit->limit_to(limit->current() + 1));
    host.client->send(start_request(id));
    std::optional<Value> answer;
    while ((answer = host.client->next_event())) {
      if ((*answer)["serverId"] == id && ((*answer)["event"] == "error" || (*answer)["event"] == "server-started")) {
        break;
      }
    }
    ASSERT_TRUE(answer);
    if ((*answer)["event"] != "error") continue;
    EXPECT_EQ(*answer, (Value{{"code", "spawn_failed"},
                              {"event", "error"},
                              {"message", "This computer could not start a server worker."},
                              {"serverId", id}}));
    // Which task was refused: the worker's process, or its reader.
    const std::string reader = "] The host could not start the output reader of " + id + "'s worker: ";
    const std::string process = "] " + id + ": could not start its worker: ";
    std::optional<std::string> logged;
    while ((logged = host.process->line_with(id))) {
      if (logged->find(reader) != std::string::npos || logged->find(process) != std::string::npos) break;
    }
    ASSERT_TRUE(logged);
    EXPECT_TRUE(logged->ends_with("Resource temporarily unavailable")) << *logged;
    if (logged->find(reader) != std::string::npos) refused = id;
  }
  ASSERT_FALSE(refused.empty()) << ::testing::PrintToString(host.process->lines());

  // The host runs on with no trace of that worker: once tasks can be made again, the
  // same server starts.
  const auto status = host.client->status();
  ASSERT_TRUE(status);
  for (const auto& server : (*status)["servers"]) EXPECT_NE(server["serverId"], refused);
  ASSERT_NO_FATAL_FAILURE(limit->limit_to(std::nullopt));
  host.client->send(start_request(refused));
  const auto started = host.client->event_of("server-started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["serverId"], refused);
}

TEST(ServerRouting, AnswersForServersWithoutAWorker) {
  ScriptedHost host;
  struct Case {
    std::string_view request;
    std::string_view answer;
  };
  const Case cases[] = {
      {R"({"cmd":"console","serverId":"nope","command":"list","reqId":5})",
       R"({"event":"console-response","reqId":5,"response":"The server is not running.","serverId":"nope"})"},
      {R"({"cmd":"prompt-answer","serverId":"nope","promptId":"p","value":"v","reqId":1})",
       R"({"code":"prompt_invalid","event":"error","message":"That question is no longer open.","serverId":"nope"})"},
      {R"({"cmd":"start-tunnel","serverId":"nope","binPath":"b","confPath":"c"})",
       R"({"event":"tunnel-failed","message":"The server stopped before its connection to the Vantrel network could open","serverId":"nope"})"},
      {R"({"cmd":"backup-now","serverId":"nope","reqId":"b"})",
       R"({"event":"backup-now","message":"This server has no backups.","reason":"no-backups","reqId":"b","serverId":"nope","started":false})"},
      {R"({"cmd":"backup-cancel","serverId":"nope","reqId":"c"})",
       R"({"event":"backup-cancelled","reqId":"c","serverId":"nope","settled":true})"},
      {R"({"cmd":"stop","serverId":"nope"})", R"({"code":null,"event":"server-stopped","serverId":"nope"})"},
  };
  for (const auto& c : cases) {
    host.client->send(c.request);
    EXPECT_EQ(host.client->next_line(), c.answer) << c.request;
  }
}

TEST(ServerRouting, AnswersForARunningServer) {
  ScriptedHost host;
  host.client->send(start_request("s1"));
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.client->send(R"({"cmd":"backup-now","serverId":"s1","reqId":9})");
  EXPECT_EQ(
      host.client->next_line(),
      R"({"event":"backup-now","message":"Stop the server before backing it up.","reason":"running","reqId":9,"serverId":"s1","started":false})");

  // With its tunnel up, a start-tunnel is answered by the host and the worker sees nothing.
  host.console(*host.client, "s1", R"(emit {"event":"tunnel-started","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("tunnel-started"));
  const std::size_t before = host.worker_lines().size();
  host.client->send(R"({"cmd":"start-tunnel","serverId":"s1","binPath":"b","confPath":"c"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"tunnel-started","serverId":"s1"})");
  EXPECT_EQ(host.events_until_status(*host.client).size(), 0u);
  EXPECT_EQ(host.worker_lines().size(), before);
}

TEST(ServerWorkers, FoldersTheHostMadeAreRemovedAfterTheRunAndNoOthers) {
  test::TempDir home;
  fs::create_directories(home / "Documents");
  test::write_file(home / "Documents" / "keep.txt", "mine");
  ScriptedHost host(std::map<std::string, std::optional<std::string>>{{"HOME", home.path().string()}});
  // An observer only: the host makes the stop reports itself and so cleans up.
  host.client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(host.client->event_of("ready"));
  const fs::path made = host.dir / "runs" / "eph";
  const fs::path existing = host.dir / "runs" / "old";
  fs::create_directories(existing);
  struct Case {
    std::string server_id;
    fs::path folder;
    bool removed;
  };
  const Case cases[] = {
      {"eph", made, true},
      {"old", existing, false},
      {"Documents", home / "Documents", false},
  };
  for (const auto& c : cases) {
    host.client->send(
        Value{{"cmd", "start"}, {"serverId", c.server_id}, {"workingDir", c.folder.string()}, {"ephemeral", true}});
    ASSERT_TRUE(host.client->event_of("server-started"));
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.server_id;
    host.client->send(Value{{"cmd", "stop"}, {"serverId", c.server_id}});
    ASSERT_TRUE(host.client->event_of("server-stopped"));
    if (c.removed) {
      EXPECT_TRUE(host.process->line_with("Removed the minigame's folder"));
      EXPECT_FALSE(fs::exists(c.folder));
    }
  }
  EXPECT_TRUE(fs::is_directory(existing));
  EXPECT_EQ(test::read_file(home / "Documents" / "keep.txt"), "mine");
}

TEST(ServerWorkers, AFolderStaysWhileANewStartWaitsForIt) {
  ScriptedHost host(std::map<std::string, std::optional<std::string>>{{"SCRIPTED_WORKER_HANG_MS", "1500"}});
  host.client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(host.client->event_of("ready"));
  const fs::path folder = host.dir / "runs" / "eph";
  const Value start{{"cmd", "start"}, {"serverId", "eph"}, {"workingDir", folder.string()}, {"ephemeral", true}};
  host.client->send(start);
  ASSERT_TRUE(host.client->event_of("server-started"));
  host.console(*host.client, "eph", "hang");
  ASSERT_TRUE(host.client->event_of("console-response"));
  host.client->send(R"({"cmd":"stop","serverId":"eph"})");
  ASSERT_TRUE(host.client->event_of("server-stopped"));
  host.client->send(start);  // waits for the hanging worker
  // Once the old worker has gone, the waiting start runs in the folder, which stays.
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace vantrel::game::host
