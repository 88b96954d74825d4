#include "supervisor/job/tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/job/spawn.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/owned_fixture.hpp"

namespace vantrel::supervisor {
namespace {

using test::eventually;
using test::process_alive;
using test::start_owned_fixture;

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<std::uint32_t> as_u32(const std::vector<pid_t>& pids) {
  return std::vector<std::uint32_t>(pids.begin(), pids.end());
}

// A child that carries `environment_entry` and sleeps, started outside any owned tree.
ChildProcess start_decoy(const std::string& name, const std::string& value) {
  ChildCommand command;
  command.program = test::test_program("fixture_game_server");
  command.args = {"--ready-line", "decoy ready"};
  command.env_changes[name] = value;
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) throw std::runtime_error(os_error_text(child.error()));
  test::LineReader out(child->stdout_pipe.get());
  if (out.next() != "decoy ready") throw std::runtime_error("decoy did not start");
  return std::move(*child);
}

void end_child(ChildProcess& child) {
  (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)child.handle->wait();
}

// "{prefix}-{pid}-{nanoseconds}-{sequence}", the numbers in decimal without leading zeros.
bool has_name_form(const std::string& name, const std::string& prefix) {
  const std::string start = prefix + "-" + std::to_string(::getpid()) + "-";
  if (!name.starts_with(start)) return false;
  std::string rest = name.substr(start.size());
  auto dash = rest.find('-');
  if (dash == std::string::npos) return false;
  auto plain_number = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (text == "0" || text[0] != '0');
  };
  return plain_number(rest.substr(0, dash)) && rest.substr(0, dash) != "0" && plain_number(rest.substr(dash + 1));
}

TEST(OwnershipName, HasThePidTimeAndSequenceForm) {
  EXPECT_TRUE(has_name_form(new_ownership_name().name(), "VantrelGame"));
  EXPECT_TRUE(has_name_form(next_save_ownership_name(), "Global\\VantrelSave"));
  GameJob job = new_ownership_name();
  EXPECT_EQ(job.pgid.load(), 0);
  EXPECT_FALSE(job.released.load());
}

TEST(OwnershipName, NamesMadeOnManyThreadsNeverCollide) {
  constexpr int per_thread = 2000;
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < per_thread; ++i) list.push_back(next_game_ownership_name());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : made) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), made.size() * per_thread);
}

TEST(OwnershipMarker, MatchesOneWholeEnvironmentEntry) {
  const std::string marker = "VANTREL_GAME_OWNER=VantrelGame-1-2-3";
  struct Case {
    std::string environ;
    bool holds;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"A=1\0VANTREL_GAME_OWNER=VantrelGame-1-2-3\0B=2\0"s, true},
      {"VANTREL_GAME_OWNER=VantrelGame-1-2-3\0"s, true},
      {"A=1\0VANTREL_GAME_OWNER=VantrelGame-1-2-3"s, true},  // last entry without a zero byte
      {"A=1\0VANTREL_GAME_OWNER=VantrelGame-1-2-34\0"s, false},
      {"A=1\0VANTREL_GAME_OWNER=VantrelGame-1-2-\0"s, false},
      {"XVANTREL_GAME_OWNER=VantrelGame-1-2-3\0"s, false},
      {"VANTREL_GAME_OWNER=VantrelGame-1-2-3 \0"s, false},
      {""s, false},
      {"\0\0"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::environ_holds(c.environ, marker), c.holds) << c.environ;
}

TEST(FindOwnedProcesses, ListsExactlyTheMarkedProcessesOfTheTree) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = start_owned_fixture(job, {"--grandchildren", "2"});
  ChildProcess longer = start_decoy("VANTREL_GAME_OWNER", job->name() + "0");
  ChildProcess other_variable = start_decoy("VANTREL_GAME_OWNER_X", job->name());

  auto expected = as_u32(test::reported_pids(fixture));
  expected.push_back(fixture.process.pid);
  auto found = find_owned_processes(job->name());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(sorted(*found), sorted(expected));

  end_child(longer);
  end_child(other_variable);
  ASSERT_TRUE(kill_owned_process_tree(job).has_value());
}

TEST(KillAndWaitGameTree, LeavesNoProcessOfTheTreeAlive) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  // Three grandchildren, one of them in a session and group of its own.
  auto fixture = start_owned_fixture(job, {"--grandchildren", "2", "--escaped-grandchild"});
  auto pids = test::reported_pids(fixture);
  ASSERT_EQ(pids.size(), 3u);
  pids.push_back(static_cast<pid_t>(fixture.process.pid));
  for (pid_t pid : pids) ASSERT_TRUE(process_alive(pid)) << pid;

  ASSERT_TRUE(kill_and_wait_game_tree(job->name(), job_process_group(*job)).has_value());

  auto left = find_owned_processes(job->name());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  (void)test::ended_within(fixture.process);
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

// The daemon the fixture reported, "daemon <pid> <port>".
struct Daemon {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

Daemon daemon_of(const test::OwnedFixture& fixture) {
  for (const auto& line : fixture.lines) {
    std::istringstream words(line);
    std::string word;
    Daemon daemon;
    if (words >> word >> daemon.pid >> daemon.port && word == "daemon") return daemon;
  }
  ADD_FAILURE() << "the fixture reported no daemon";
  return {};
}

// Ends the daemon should the test stop half-way, so that no failure leaves it running.
struct DaemonGuard {
  pid_t pid;
  ~DaemonGuard() {
    if (pid > 0 && test::any_thread_alive(pid)) ::kill(pid, SIGKILL);
  }
};

// A daemon of the tree that holds a port and does not end at once when killed: what
// waits for the tree must not return before it has ended and let go of the port.
TEST(KillAndWaitGameTree, ReturnsOnlyOnceEveryProcessOfTheTreeHasEnded) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      // The kernel frees its memory before its sockets, and its environment, which the
      // scan reads, goes first of all.
      {"a daemon with a large heap", {"--daemon", "--daemon-heap", "512"}},
      // Its environ reads empty once the main thread has gone; the other thread keeps
      // the process and its listening socket.
      {"a daemon whose main thread has exited", {"--daemon", "--daemon-leader-exits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = std::make_shared<GameJob>(next_game_ownership_name());
    auto fixture = start_owned_fixture(job, c.args);
    const Daemon daemon = daemon_of(fixture);
    const DaemonGuard guard{daemon.pid};
    ASSERT_GT(daemon.pid, 0);
    ASSERT_FALSE(test::tcp_port_takes_listener(daemon.port));
    auto found = find_owned_processes(job->name());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_NE(std::ranges::find(*found, static_cast<std::uint32_t>(daemon.pid)), found->end())
        << "the scan does not see the daemon";

    ASSERT_TRUE(kill_and_wait_game_tree(job->name(), job_process_group(*job)).has_value());
    EXPECT_FALSE(test::any_thread_alive(daemon.pid)) << "the daemon still runs";
    EXPECT_TRUE(test::tcp_port_takes_listener(daemon.port)) << "the daemon's port is still held";
    (void)test::ended_within(fixture.process);
  }
}

// The game of a tree killed before the wait begins (by its parent's death, say): once the
// kernel has taken its memory, whose freeing takes a while, it shows no environment, and
// so no marker, but it keeps its port until it has exited. Only its process group still
// tells whose it is.
TEST(KillAndWaitGameTree, WaitsForWhatOfTheTreesGroupIsAlreadyOnItsWayOut) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  const std::uint16_t port = test::free_loopback_port();
  auto fixture = start_owned_fixture(job, {"--heap", "512", "--tcp", std::to_string(port)});
  const auto game = static_cast<pid_t>(fixture.process.pid);
  ASSERT_FALSE(test::tcp_port_takes_listener(port));

  ASSERT_EQ(::kill(game, SIGKILL), 0);
  // Asked without pause, so that the wait begins while the memory is still being freed.
  const std::string environ = "/proc/" + std::to_string(game) + "/environ";
  const auto guard = std::chrono::steady_clock::now() + test::long_wait;
  while (!read_whole_file(environ).value_or("").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the game kept its environment";
  }
  ASSERT_TRUE(find_owned_processes(job->name()).value().empty());

  ASSERT_TRUE(kill_and_wait_game_tree(job->name(), job_process_group(*job)).has_value());
  EXPECT_TRUE(test::tcp_port_takes_listener(port)) << "the game's port is still held";
  EXPECT_TRUE(detail::proc_shows_ended(static_cast<std::uint32_t>(game)));
  (void)test::ended_within(fixture.process);
}

// A neighbour of the same user that keeps hundreds of processes coming and going, whose
// forks hold their memory locks most of the time: reading the environment of every process
// of the user then takes seconds. Bounded, and ended with its whole group by the test.
struct Crowd {
  ChildProcess child;

  static Crowd start(int forkers, int refill) {
    ChildCommand command;
    command.program = test::test_program("process_crowd");
    command.args = {std::to_string(forkers), std::to_string(refill), "60"};
    command.stdout_mode = Stdio::pipe;
    command.own_process_group = true;
    auto child = spawn_child(std::move(command));
    if (!child) throw std::runtime_error(os_error_text(child.error()));
    test::LineReader out(child->stdout_pipe.get());
    if (out.next() != "ready") throw std::runtime_error("the crowd did not start");
    return Crowd(std::move(*child));
  }
  explicit Crowd(ChildProcess started) : child(std::move(started)) {}
  Crowd(Crowd&&) = default;
  ~Crowd() {
    if (!child.handle) return;
    (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(-pid, SIGKILL); });
    (void)test::ended_within(*child.handle);
  }
};

// How long one look for a marker through all of the user's processes takes now.
std::chrono::steady_clock::duration one_whole_look(const std::string& name) {
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(find_owned_processes(name).has_value());
  return std::chrono::steady_clock::now() - began;
}

// What a stop, a worker's collection or an exit waits on is the tree's end, and that end
// follows the tree's own processes: a neighbour's processes, however many, cost it no more
// than a second, while the look for the marker through all of them goes on beside it.
// Judged against that look, which takes seconds beside the crowd: an end that waited on it
// would take at least one, and a loaded machine slows both alike.
TEST(KillAndWaitGameTree, EndsATreeWithinASecondBesideANeighbourThatKeepsHundredsOfProcessesComingAndGoing) {
  auto crowd = Crowd::start(16, 300);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool leader_killed_first;
  };
  const Case cases[] = {
      {"a game with grandchildren, one in a session of its own",
       {"--grandchildren", "2", "--escaped-grandchild"},
       false},
      // As a worker collected before its job goes leaves it: the rest of the group is found
      // through the marker of each of its processes.
      {"a game whose leader has gone", {"--grandchildren", "3"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = std::make_shared<GameJob>(next_game_ownership_name());
    auto fixture = start_owned_fixture(job, c.args);
    auto pids = test::reported_pids(fixture);
    ASSERT_FALSE(pids.empty());
    if (c.leader_killed_first) {
      (void)fixture.process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      ASSERT_TRUE(test::ended_within(fixture.process));
    } else {
      pids.push_back(static_cast<pid_t>(fixture.process.pid));
    }
    const auto look_before = one_whole_look(job->name());

    const auto began = std::chrono::steady_clock::now();
    const auto ended = kill_and_wait_game_tree(job->name(), job_process_group(*job));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ended.has_value()) << ended.error();
    for (pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;
    const auto look = std::max(look_before, one_whole_look(job->name()));
    // Three seconds leave a loaded machine room for the second.
    EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(look, std::chrono::seconds(3)))
        << "the end took " << std::chrono::duration<double>(took).count() << " s, a whole look "
        << std::chrono::duration<double>(look).count() << " s";
    if (!c.leader_killed_first) (void)test::ended_within(fixture.process);
  }
}

// A clean stop asks for the end of a tree that has ended already, or left only what escaped
// its links (a daemon in a session of its own whose parent has gone): there is nothing to
// follow, and the end waits only for the few processes that left a tree's links to be read,
// not for the look through all of the neighbour's. What escaped is ended all the same.
TEST(KillAndWaitGameTree, EndsATreeThatHasEndedAlreadyWithoutWaitingForTheLookThroughANeighbour) {
  auto crowd = Crowd::start(16, 300);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool daemon;
  };
  const Case cases[] = {
      {"a game that has exited", {}, false},
      {"a game killed, whose daemon still runs", {"--daemon"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = std::make_shared<GameJob>(next_game_ownership_name());
    auto fixture = start_owned_fixture(job, c.args);
    const Daemon daemon = c.daemon ? daemon_of(fixture) : Daemon{};
    const DaemonGuard guard{daemon.pid};
    if (c.daemon) {
      ASSERT_GT(daemon.pid, 0);
    }
    (void)fixture.process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    ASSERT_TRUE(test::ended_within(fixture.process));
    const auto look_before = one_whole_look(job->name());

    const auto began = std::chrono::steady_clock::now();
    const auto ended = kill_and_wait_game_tree(job->name(), job_process_group(*job));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ended.has_value()) << ended.error();
    if (c.daemon) {
      EXPECT_FALSE(test::any_thread_alive(daemon.pid)) << "the daemon still runs";
    }
    const auto look = std::max(look_before, one_whole_look(job->name()));
    // Half a look: an end that waited for one whole look would take at least that.
    EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(look / 2, std::chrono::seconds(1)))
        << "the end took " << std::chrono::duration<double>(took).count() << " s, a whole look "
        << std::chrono::duration<double>(look).count() << " s";
  }
}

TEST(ProcShowsEnded, OnlyAProcessWithNoThreadLeft) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = start_owned_fixture(job, {"--daemon", "--daemon-leader-exits"});
  const Daemon daemon = daemon_of(fixture);
  const DaemonGuard guard{daemon.pid};
  ASSERT_GT(daemon.pid, 0);
  const auto fixture_pid = static_cast<pid_t>(fixture.process.pid);

  EXPECT_FALSE(detail::proc_shows_ended(static_cast<std::uint32_t>(fixture_pid))) << "a running process";
  EXPECT_FALSE(detail::proc_shows_ended(static_cast<std::uint32_t>(daemon.pid)))
      << "a process whose main thread has exited while another thread runs";

  ASSERT_EQ(::kill(daemon.pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return detail::proc_shows_ended(static_cast<std::uint32_t>(daemon.pid)); }))
      << "a process whose threads have all exited";
  ASSERT_EQ(fixture.process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); }), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(fixture_pid); }));
  EXPECT_TRUE(detail::proc_shows_ended(static_cast<std::uint32_t>(fixture_pid))) << "a zombie not yet collected";
  ASSERT_TRUE(wait_process(fixture.process).has_value());
  EXPECT_TRUE(detail::proc_shows_ended(static_cast<std::uint32_t>(fixture_pid))) << "a collected process";
}

TEST(KillOwnedProcesses, GroupKillReachesAGrandchildThatDroppedTheMarker) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = start_owned_fixture(job, {"--unmarked-grandchild"});
  auto unmarked = test::pids_after(fixture.lines, "unmarked");
  ASSERT_EQ(unmarked.size(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto found = find_owned_processes(job->name());
    return found && found->size() == 1;  // the grandchild's exec has dropped the marker
  }));

  ASSERT_TRUE(kill_owned_processes(job->name(), job_process_group(*job)).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(unmarked[0]); }));
  (void)test::ended_within(fixture.process);
}

TEST(KillOwnedProcesses, SendsNoGroupSignalOnceTheLeaderHasGone) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = start_owned_fixture(job, {"--grandchildren", "1", "--unmarked-grandchild"});
  auto marked = test::pids_after(fixture.lines, "grandchild");
  auto unmarked = test::pids_after(fixture.lines, "unmarked");
  ASSERT_EQ(marked.size(), 1u);
  ASSERT_EQ(unmarked.size(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto found = find_owned_processes(job->name());
    return found && found->size() == 2;
  }));

  // The leader dies alone; its group lives on in the grandchildren.
  ASSERT_EQ(fixture.process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); }), 0);
  ASSERT_TRUE(wait_process(fixture.process).has_value());

  ASSERT_TRUE(kill_and_wait_game_tree(job->name(), job_process_group(*job)).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(marked[0]); }));
  EXPECT_TRUE(process_alive(unmarked[0])) << "the group was signalled although its leader no longer carried the marker";
  ::kill(unmarked[0], SIGKILL);
}

TEST(KillAndWaitGameTree, EmptyTreeSucceeds) {
  EXPECT_TRUE(kill_and_wait_game_tree(next_game_ownership_name(), std::nullopt).has_value());
  EXPECT_TRUE(kill_and_wait_game_tree(next_game_ownership_name(), 1).has_value())
      << "a group id that is not among the owned pids is not signalled";
}

// Runs `program args...` as the unprivileged user nobody, with `marker` in its environment.
ChildProcess start_as_nobody(const std::string& marker_name) {
  ChildCommand command;
  command.program = "setpriv";
  command.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", test::test_program("fixture_game_server"),
                  "--ready-line",   "nobody ready"};
  command.env_changes[std::string(game_owner_variable)] = marker_name;
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) throw std::runtime_error(os_error_text(child.error()));
  test::LineReader out(child->stdout_pipe.get());
  // Only once the program runs has setpriv changed user: before, the process is still ours.
  if (out.next() != "nobody ready") throw std::runtime_error("the other user's process did not start");
  return std::move(*child);
}

TEST(FindOwnedProcesses, IgnoresProcessesOfOtherUsers) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 && ::access("/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  ChildProcess stranger = start_as_nobody(job->name());
  const auto stranger_pid = static_cast<std::uint32_t>(stranger.handle->pid());
  auto fixture = start_owned_fixture(job, {});

  auto found = find_owned_processes(job->name());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::uint32_t>{fixture.process.pid});

  ASSERT_TRUE(kill_owned_process_tree(job).has_value());
  EXPECT_TRUE(job->released.load());
  auto stranger_state = stranger.handle->try_wait();
  ASSERT_TRUE(stranger_state.has_value());
  EXPECT_FALSE(stranger_state->has_value()) << "the other user's process was signalled";
  EXPECT_TRUE(process_alive(static_cast<pid_t>(stranger_pid)));
  end_child(stranger);
}

TEST(ReapSavedGameTree, AcceptsOnlySavedNames) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"Global\\VantrelSave-", true},
      {next_save_ownership_name(), true},
      {"Global\\VantrelSave", false},
      {"VantrelGame-1-2-3", false},
      {"global\\VantrelSave-1-2-3", false},
      {"Global\\VantrelSave-1\0-2-3"s, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = reap_saved_game_tree(c.name);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!c.valid && !result) {
      EXPECT_EQ(result.error(), "The saved process ownership name is invalid.");
    }
  }
}

TEST(ReapSavedGameTree, KillsTheTreeLeftUnderASavedName) {
  auto claimed = claim_ownership_name(next_save_ownership_name());
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  auto job = std::make_shared<GameJob>(std::move(*claimed));
  auto fixture = start_owned_fixture(job, {"--grandchildren", "1"});
  ASSERT_TRUE(reap_saved_game_tree(job->name()).has_value());
  auto left = find_owned_processes(job->name());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  (void)test::ended_within(fixture.process);
}

TEST(ClaimOwnershipName, RefusesANameThatProcessesStillCarry) {
  auto job = std::make_shared<GameJob>(next_save_ownership_name());
  auto fixture = start_owned_fixture(job, {});
  auto claim = claim_ownership_name(job->name());
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), "Cannot own the game's process tree: the process ownership name is already in use.");

  auto free_name = next_save_ownership_name();
  auto free_claim = claim_ownership_name(free_name);
  ASSERT_TRUE(free_claim.has_value());
  EXPECT_EQ(free_claim->name(), free_name);
  EXPECT_EQ(free_claim->pgid.load(), 0);
  ASSERT_TRUE(kill_owned_process_tree(job).has_value());
}

TEST(KillOwnedProcessTree, NeedsAJob) {
  auto result = kill_owned_process_tree(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The game process tree is not owned.");
}

TEST(GameJob, DroppingTheLastHolderKillsTheTree) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  const std::string name = job->name();
  auto fixture = start_owned_fixture(std::move(job), {"--grandchildren", "1"});
  auto grandchild = test::pids_after(fixture.lines, "grandchild").at(0);
  auto process = std::move(fixture.process);
  { GameProcess gone = std::move(process); }  // its control held the last reference
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  EXPECT_TRUE(eventually([&] {
    auto left = find_owned_processes(name);
    return left && left->empty();
  }));
}

// A game that forks without end as its job goes. Its forkers were started by the tree's
// first process, which has left, as a worker collected before its job goes leaves its
// group without the leader a group kill needs: each process is killed one by one, and
// whatever a forker starts between a scan and the kill that follows it, or is in its
// exec as the scan reads it, escapes that pass. The passes go on until none is left.
TEST(GameJob, DroppingItEndsAGameThatForksWithoutEnd) {
  // Each forker starts short-lived children without pause: bounded, so that a tree left
  // behind ends by itself.
  const std::string forker = "i=0; while [ $i -lt 2000 ]; do sleep 0.5 & i=$((i+1)); done";
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    std::optional<GameJob> job(std::in_place, next_game_ownership_name());
    const std::string name = job->name();
    ChildCommand command;
    command.program = "sh";
    command.args = {"-c", fmt::format("for f in 1 2 3; do ({}) & done", forker)};
    mark_game_owner(name, command);
    auto leader = spawn_child(std::move(command));
    ASSERT_TRUE(leader) << os_error_text(leader.error());
    job->pgid.store(leader->handle->pid());
    ASSERT_TRUE(leader->handle->wait().has_value());
    ASSERT_TRUE(eventually([&] {
      auto found = find_owned_processes(name);
      return found && found->size() >= 30;
    })) << "the game does not fork";

    job.reset();
    auto left = find_owned_processes(name);
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_TRUE(left->empty()) << left->size() << " processes of the game are left";
    // Whatever is left should this fail goes before the next round.
    EXPECT_TRUE(kill_and_wait_game_tree(name, std::nullopt).has_value());
  }
}

TEST(GameJob, ReleasedJobLeavesProcessesAlone) {
  std::optional<GameJob> job(std::in_place, next_game_ownership_name());
  ChildProcess marked = start_decoy(std::string(game_owner_variable), job->name());
  job->released = true;
  drop_game_job(std::move(job));
  EXPECT_TRUE(process_alive(marked.handle->pid()));

  // Moving a job hands the tree over: only the new holder kills it.
  GameJob first(next_game_ownership_name());
  ChildProcess second_marked = start_decoy(std::string(game_owner_variable), first.name());
  std::optional<GameJob> second(std::move(first));
  EXPECT_TRUE(process_alive(second_marked.handle->pid()));
  second.reset();
  auto status = test::ended_within(*second_marked.handle);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  end_child(marked);
}

}  // namespace
}  // namespace vantrel::supervisor
