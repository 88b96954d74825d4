#include "supervisor/job/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor/files/read_file.hpp"
#include "support/child_lines.hpp"
#include "support/owned_fixture.hpp"

namespace vantrel::supervisor {
namespace {

using test::eventually;
using test::LineReader;
using test::process_alive;
using test::start_owned_fixture;
using test::test_program;

void write_line(const unique_fd& fd, const std::string& line) {
  std::string text = line + "\n";
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(SpawnGameProcess, StartsAnOwnedChildWithPipes) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  auto fixture = start_owned_fixture(job, {"--exit-code", "4"});
  GameProcess& process = fixture.process;

  EXPECT_EQ(game_process_pid(process), process.pid);
  EXPECT_EQ(process.control->pid, process.pid);
  EXPECT_EQ(process.control->job, job);
  EXPECT_EQ(job->pgid.load(), static_cast<std::int32_t>(process.pid)) << "the child leads its own group";
  EXPECT_EQ(::getpgid(static_cast<pid_t>(process.pid)), static_cast<pid_t>(process.pid));
  auto environ = read_whole_file("/proc/" + std::to_string(process.pid) + "/environ");
  ASSERT_TRUE(environ.has_value());
  EXPECT_TRUE(detail::environ_holds(*environ, "VANTREL_GAME_OWNER=" + job->name()));

  auto in = take_process_stdin(process);
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(take_process_stdin(process).has_value()) << "each pipe end is taken once";
  write_line(*in, "echo hello there");
  EXPECT_EQ(fixture.out->next(), "hello there");
  write_line(*in, "stop");
  EXPECT_EQ(fixture.out->next(), "stopping");

  auto exit = wait_process(process);  // the child has said it is stopping
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(*exit, (ProcessExit{4, false}));
  auto again = try_wait_process(process);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<ProcessExit>(ProcessExit{4, false}));
}

TEST(SpawnGameProcess, MakesAJobWhenGivenNone) {
  auto fixture = start_owned_fixture(nullptr, {});
  auto control = get_process_control(fixture.process);
  ASSERT_TRUE(control->job);
  EXPECT_TRUE(control->job->name().starts_with("VantrelGame-"));
  auto found = find_owned_processes(control->job->name());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::uint32_t>{fixture.process.pid});
  EXPECT_TRUE(kill_owned_process_tree(control->job).has_value());
}

TEST(SpawnGameProcess, EnvironmentRemovalsSettingsAndTheMarker) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  ProcessSpec spec;
  spec.program = test_program("fixture_game_server");
  spec.args = {"--print-env", "PATH",        "--print-env", "VANTREL_GAME_OWNER", "--print-env",
               "HOME",        "--print-env", "EXTRA",       "--exit-on-eof"};
  spec.env_remove = {"PATH", "HOME"};
  spec.env = {{"PATH", "/only/this"}, {"VANTREL_GAME_OWNER", "somebody-else"}, {"EXTRA", "1"}};
  spec.job = job;
  auto process = spawn_game_process(std::move(spec));
  ASSERT_TRUE(process.has_value()) << process.error();
  LineReader out(process->stdout_reader.get());
  EXPECT_EQ(out.next(), "env PATH=/only/this") << "a name both removed and set ends up set";
  EXPECT_EQ(out.next(), "env VANTREL_GAME_OWNER=" + job->name()) << "the marker wins over ProcessSpec::env";
  EXPECT_EQ(out.next(), "env HOME unset");
  EXPECT_EQ(out.next(), "env EXTRA=1");
  process->stdin_writer.reset();
  EXPECT_TRUE(test::ended_within(*process).has_value());
}

TEST(SpawnGameProcess, MissingProgramStartsNothing) {
  auto job = std::make_shared<GameJob>(next_game_ownership_name());
  ProcessSpec spec;
  spec.program = "/nonexistent/game-server";
  spec.job = job;
  auto process = spawn_game_process(std::move(spec));
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error(), "could not start /nonexistent/game-server: No such file or directory");
  auto found = find_owned_processes(job->name());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());

  // The program is there; the folder it was to run in is not, and the words say which.
  ProcessSpec bad_folder;
  bad_folder.program = test_program("fixture_game_server");
  bad_folder.working_dir = "/nonexistent/folder";
  auto refused = spawn_game_process(std::move(bad_folder));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "could not start " + test_program("fixture_game_server") +
                ": its working folder /nonexistent/folder cannot be entered: No such file or directory");
}

TEST(SpawnGameProcess, PipeEndsAreTakenOnce) {
  auto fixture = start_owned_fixture(nullptr, {});
  auto out = take_process_stdout(fixture.process);
  EXPECT_TRUE(out.has_value());
  EXPECT_FALSE(take_process_stdout(fixture.process).has_value());
  EXPECT_TRUE(take_process_stderr(fixture.process).has_value());
  EXPECT_FALSE(take_process_stderr(fixture.process).has_value());
  EXPECT_TRUE(kill_owned_process_tree(fixture.process.control->job).has_value());
}

TEST(SignalProcessTree, TerminateReachesTheChildWhenTheSpawnerBlocksIt) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto fixture = start_owned_fixture(nullptr, {});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::terminate).has_value());
  auto exit = test::ended_within(fixture.process);
  ASSERT_TRUE(exit.has_value()) << "SIGTERM did not end the child";
  EXPECT_EQ(*exit, (ProcessExit{std::nullopt, false}));
}

TEST(SignalProcessTree, InterruptGoesToTheWholeGroup) {
  auto fixture = start_owned_fixture(nullptr, {"--grandchildren", "1"});
  auto grandchild = test::pids_after(fixture.lines, "grandchild").at(0);
  ASSERT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::interrupt).has_value());
  ASSERT_TRUE(test::ended_within(fixture.process).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  ::kill(grandchild, SIGKILL);
}

TEST(SignalProcessTree, InterruptGoesToTheChildAloneOnceItLeftItsGroup) {
  auto fixture = start_owned_fixture(nullptr, {"--join-parent-group"});
  ASSERT_NE(::getpgid(static_cast<pid_t>(fixture.process.pid)), static_cast<pid_t>(fixture.process.pid));
  ASSERT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::interrupt).has_value());
  auto exit = test::ended_within(fixture.process);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exit_code.has_value()) << "ended by SIGINT";
}

TEST(SignalProcessTree, InterruptAfterCollectionIsRefused) {
  auto fixture = start_owned_fixture(nullptr, {"--exit-on-eof"});
  fixture.process.stdin_writer.reset();
  ASSERT_TRUE(test::ended_within(fixture.process).has_value());
  auto result = signal_process_tree(*fixture.process.control, SignalKind::interrupt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the server did not accept the request to shut down.");
  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::terminate).has_value());
}

TEST(SignalProcessTree, IgnoredTerminateLeavesTheChildAndKillEndsIt) {
  auto fixture = start_owned_fixture(nullptr, {"--ignore", "SIGTERM", "--ignore", "SIGINT"});
  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::terminate).has_value());
  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::interrupt).has_value());
  auto still = try_wait_process(fixture.process);
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());

  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::kill).has_value());
  auto exit = test::ended_within(fixture.process);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exit_code.has_value());
  EXPECT_FALSE(fixture.process.control->job->released.load()) << "a kill pass does not release the job";
}

TEST(SignalProcessTree, KillReachesTheTreeAfterItsLeaderExited) {
  auto fixture = start_owned_fixture(nullptr, {"--grandchildren", "2", "--escaped-grandchild"});
  auto pids = test::reported_pids(fixture);
  ASSERT_EQ(fixture.process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); }), 0);
  ASSERT_TRUE(wait_process(fixture.process).has_value());
  for (pid_t pid : pids) ASSERT_TRUE(process_alive(pid));

  EXPECT_TRUE(signal_process_tree(*fixture.process.control, SignalKind::kill).has_value());
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

TEST(ReadProcessStats, MeasuresARunningChild) {
  auto fixture = start_owned_fixture(nullptr, {"--exit-on-eof"});
  auto stats = read_process_stats(*fixture.process.control);
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->resident_kb, 0u);
  EXPECT_GE(stats->cpu_seconds, 0.0);

  fixture.process.stdin_writer.reset();
  ASSERT_TRUE(test::ended_within(fixture.process).has_value());
  EXPECT_FALSE(read_process_stats(*fixture.process.control).has_value()) << "a collected child has no /proc entry";
}

TEST(ReadProcessStats, ReadsResidentMemoryFromTheStatusText) {
  struct Case {
    std::string status;
    std::optional<std::uint64_t> kb;
  };
  const Case cases[] = {
      {"Name:\tgame\nVmPeak:\t  9999 kB\nVmRSS:\t    2048 kB\nVmRSS:\t1 kB\n", 2048},
      {"VmRSS: \t 2048\t kB", 2048},
      {"Name:\tzombie\nState:\tZ (zombie)\n", std::nullopt},
      {"VmRSS:\t kB\n", std::nullopt},
      {"VmRSS:\t99999999999999999999 kB\n", std::nullopt},
      {" VmRSS:\t2048 kB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::resident_kb_from_status(c.status), c.kb) << c.status;
}

TEST(ReadProcessStats, ReadsCpuTicksAfterTheLastParenthesis) {
  using Ticks = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string stat;
    Ticks ticks;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 75 0 0 20 0 1 0\n";
  const Case cases[] = {
      {"1234 (java)" + tail, Ticks({250, 75})},
      {"1234 (my) (game) x)" + tail, Ticks({250, 75})},
      {"1234 (a b)  S\t1 2 3 4 5 6 7 8 9 10 11 12", Ticks({11, 12})},
      {"1234 (short) S 1 2 3 4 5 6 7 8 9 10 11", std::nullopt},
      {"1234 (bad) S 1 2 3 4 5 6 7 8 9 10 -1 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cpu_ticks_from_stat(c.stat), c.ticks) << c.stat;
}

TEST(GameProcess, HandsBackItsPortsAsRanges) {
  ProcessSpec spec;
  spec.program = test_program("fixture_game_server");
  spec.args = {"--exit-on-eof"};
  spec.ports = {{25565, 6}, {19132, 17}};
  auto process = spawn_game_process(std::move(spec));
  ASSERT_TRUE(process.has_value());
  using Range = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;
  EXPECT_EQ(process_port_ranges(*process), (std::vector<Range>{{25565, 25565, 6}, {19132, 19132, 17}}));
  process->stdin_writer.reset();
  EXPECT_TRUE(test::ended_within(*process).has_value());
}

TEST(ProcessExit, TellsExitCodesFromSignals) {
  EXPECT_EQ(process_exit_from_wait_status(0), (ProcessExit{0, true}));
  EXPECT_EQ(process_exit_from_wait_status(3 << 8), (ProcessExit{3, false}));
  EXPECT_EQ(process_exit_from_wait_status(SIGKILL), (ProcessExit{std::nullopt, false}));
}

// The program that started the tree is killed with SIGKILL: the kernel's parent-death
// signal ends its child, and what is left of the tree is found and ended by name.
struct Holder {
  ChildProcess child;
  std::unique_ptr<LineReader> out;
  std::string owner;
  pid_t game_pid = 0;
  std::vector<std::string> lines;
};

Holder start_holder(std::vector<std::string> fixture_args) {
  ChildCommand command;
  command.program = test_program("owned_tree_holder");
  command.args = {test_program("fixture_game_server")};
  command.args.insert(command.args.end(), fixture_args.begin(), fixture_args.end());
  command.args.insert(command.args.end(), {"--ready-line", "fixture ready"});
  command.stdout_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) throw std::runtime_error(os_error_text(child.error()));
  Holder holder{std::move(*child), nullptr, {}, 0, {}};
  holder.out = std::make_unique<LineReader>(holder.child.stdout_pipe.get());
  auto owner = holder.out->until_prefix("owner ");
  auto pid = holder.out->until_prefix("pid ");
  if (!owner || !pid) throw std::runtime_error("the holder did not report its child");
  holder.owner = owner->substr(6);
  holder.game_pid = static_cast<pid_t>(std::stol(pid->substr(4)));
  while (auto line = holder.out->next()) {
    if (*line == "fixture ready") break;
    holder.lines.push_back(*line);
  }
  return holder;
}

void kill_holder(Holder& holder) {
  ASSERT_EQ(holder.child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); }), 0);
  ASSERT_TRUE(holder.child.handle->wait().has_value());
}

TEST(ParentDeathSignal, KillingTheSpawningProcessEndsTheGame) {
  Holder holder = start_holder({});
  ASSERT_TRUE(process_alive(holder.game_pid));
  kill_holder(holder);

  EXPECT_TRUE(eventually([&] { return !process_alive(holder.game_pid); }));
  EXPECT_TRUE(eventually([&] {
    auto left = find_owned_processes(holder.owner);
    return left && left->empty();
  })) << "a later scan finds nothing of the tree";
}

TEST(ParentDeathSignal, GrandchildrenLeftBehindAreFoundByName) {
  Holder holder = start_holder({"--grandchildren", "2", "--escaped-grandchild"});
  auto grandchildren = test::pids_after(holder.lines, "grandchild");
  auto escaped = test::pids_after(holder.lines, "escaped");
  grandchildren.insert(grandchildren.end(), escaped.begin(), escaped.end());
  ASSERT_EQ(grandchildren.size(), 3u);
  kill_holder(holder);
  EXPECT_TRUE(eventually([&] { return !process_alive(holder.game_pid); }));

  // The death signal reaches only the direct child; its children keep the marker.
  auto left = find_owned_processes(holder.owner);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 3u);
  ASSERT_TRUE(kill_and_wait_game_tree(holder.owner, std::nullopt).has_value());
  for (pid_t pid : grandchildren) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
  auto after = find_owned_processes(holder.owner);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace vantrel::supervisor
