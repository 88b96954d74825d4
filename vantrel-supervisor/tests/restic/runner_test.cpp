#include "supervisor/restic/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "supervisor/restic/connection_traffic.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/live_heap.hpp"
#include "support/raw_tcp_fixture.hpp"
#include "support/rest_relay.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/socat_relay.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_executable;

constexpr std::string_view address_refused = "The backup repository's address is not one Vantrel uses.";

// A stand-in restic: a shell script, for the output shapes real restic does not make on
// demand.
ResticConfig stand_in(const TempDir& dir, std::string_view script) {
  write_executable(dir / "restic", "#!/bin/sh\n" + std::string(script));
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/repo";
  config.password = "pass word";
  return config;
}

struct Collected {
  std::vector<std::string> lines;
  std::expected<ResticOutput, std::string> result;
};

Collected run_collecting(const ResticConfig& config, std::vector<std::string> args = {"snapshots"}) {
  Collected collected{{}, std::unexpected(std::string())};
  collected.result = restic_run(
      config, std::move(args), [&](std::string_view line) { collected.lines.emplace_back(line); },
      restic_never_cancelled);
  return collected;
}

// A world the repository has not seen (bytes of their own for each seed), so that all of it
// goes over the link.
void write_unseen_world(const fs::path& folder, unsigned seed, int size) {
  fs::create_directories(folder / "world");
  std::mt19937 bytes(seed);
  std::ofstream file(folder / "world" / "region.mca", std::ios::binary | std::ios::trunc);
  for (int i = 0; i < size; ++i) file.put(static_cast<char>(bytes()));
}

// The lines of a file, without their line feeds.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ResticRun, RunsOnlyAddressesOfTheBackupService) {
  TempDir dir;
  ResticConfig config = stand_in(dir, "echo ran >> \"$(dirname \"$0\")/marker\"\n");
  struct Case {
    std::string repository;
    bool runs;
  };
  const Case cases[] = {
      {"rest:https://backup.example/r", true},
      {"REST:HTTPS://backup.example/r", true},
      {"rest:https://", true},
      {"rest:http://backup.example/r", false},
      {"s3:s3.amazonaws.com/bucket", false},
      {"rest:https:/", false},
      {"", false},
      {"/srv/backups/local-repository", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    fs::remove(dir / "marker");
    config.repository = c.repository;
    auto run = run_collecting(config);
    if (c.runs) {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(run.result->exit_code, 0);
      EXPECT_EQ(file_lines(dir / "marker").size(), 1u);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), address_refused);
      EXPECT_FALSE(fs::exists(dir / "marker"));
    }
  }
}

TEST(ResticRun, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  ResticConfig config = stand_in(dir, "exit 0\n");
  config.program = (dir / "missing-restic").string();
  auto run = run_collecting(config);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "restic could not be started: No such file or directory");

  fs::permissions(dir / "restic", fs::perms::owner_read | fs::perms::owner_write);
  config.program = (dir / "restic").string();
  auto not_executable = run_collecting(config);
  ASSERT_FALSE(not_executable.result);
  EXPECT_EQ(not_executable.result.error(), "restic could not be started: Permission denied");
}

TEST(ResticRun, LinesLoseTheirEndingsAndEachCaptureEndsEveryLineWithOneLineFeed) {
  TempDir dir;
  auto run = run_collecting(stand_in(dir, "printf 'a\\r\\nb'\nprintf 'x\\n\\ny\\r\\n\\n' >&2\nexit 3\n"));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->stdout_text, "a\nb\n");
  EXPECT_EQ(run.result->stderr_text, "x\n\ny\n\n");
  EXPECT_EQ(run.result->exit_code, 3);
  std::sort(run.lines.begin(), run.lines.end());
  EXPECT_EQ(run.lines, (std::vector<std::string>{"a", "b", "x", "y"}));
}

TEST(ResticRun, LinesOfBothStreamsReachTheCallbackInArrivalOrder) {
  TempDir dir;
  // Each line waits until the runner has handed the one before it on, so that the order
  // of arrival is known.
  const std::string script = "say() {\n  printf '%s\\n' \"$2\" >&$1\n  i=0\n  while [ ! -e \"" + dir.path().string() +
                             "/seen-$2\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n}\n"
                             "say 1 out1\nsay 2 err1\nsay 2 err2\nsay 1 out2\nsay 2 err3\n";
  const ResticConfig config = stand_in(dir, script);
  std::vector<std::string> lines;
  auto result = restic_run(
      config, {"backup"},
      [&](std::string_view line) {
        lines.emplace_back(line);
        test::write_file(dir / ("seen-" + std::string(line)), "");
      },
      restic_never_cancelled);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"out1", "err1", "err2", "out2", "err3"}));
  EXPECT_EQ(result->stdout_text, "out1\nout2\n");
  EXPECT_EQ(result->stderr_text, "err1\nerr2\nerr3\n");
}

TEST(ResticRun, BytesThatAreNotUtf8AreReplacedAndTheStreamIsStillReadToItsEnd) {
  TempDir dir;
  // A megabyte after the bad line: far more than a pipe holds, so restic would die of a
  // closed pipe if the bad line stopped the reading.
  auto run = run_collecting(
      stand_in(dir,
               "{ printf 'skipped \\377\\376 name\\n'; head -c 1048576 /dev/zero | tr '\\000' x; echo; } >&2\n"
               "printf 'caf\\303\\251\\n'\n"));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->exit_code, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "skipped \xEF\xBF\xBD\xEF\xBF\xBD name"), run.lines.end());
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "caf\xC3\xA9"), run.lines.end());
  // The capture keeps the last lines, and the last one whole: it is longer than the rest
  // may take.
  EXPECT_EQ(run.result->stderr_text, std::string(1 << 20, 'x') + "\n");
}

// What the kernel says a thread or process of this machine waits in ("anon_pipe_write",
// "futex_wait_queue"); empty when it is running or gone.
std::string waits_in(const fs::path& task) {
  std::ifstream file(task / "wchan");
  std::string name;
  std::getline(file, name);
  return name == "0" ? std::string() : name;
}

// The thread of this process that has this name, if there is one.
std::optional<fs::path> own_thread(std::string_view name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string named;
    std::getline(comm, named);
    if (named == name) return task.path();
  }
  return std::nullopt;
}

// An hour of a backup's status lines (restic under --json prints one about 56 times a
// second, whether or not it moves), printed as fast as a stand-in can, for a caller that
// takes them slower than that: restic is held back by its pipe, and the run keeps the last
// lines, never the hour. Before, every line was kept until the run ended, and a caller
// slower than the printer had them all queued in memory as well.
// Whether this kernel tells what a process waits in, which some do not.
bool kernel_tells_waits() {
  supervisor::ChildCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  sleeper.stdin_mode = supervisor::Stdio::null;
  auto sleeping = supervisor::spawn_child(std::move(sleeper));
  if (!sleeping) return false;
  const bool told =
      test::eventually([&] { return !waits_in(fs::path("/proc") / std::to_string(sleeping->handle->pid())).empty(); });
  sleeping->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)sleeping->handle->wait();
  return told;
}

// True once restic (its printer, whose pid is the first line of `writer`) waits on its full
// pipe and the run's reader of that pipe waits for room among the lines queued for the
// caller; or once all was printed (`printed` is there), which only a run that queues without
// bound allows.
bool printer_held_back(const fs::path& writer, const fs::path& printed) {
  return test::eventually(
      [&] {
        if (fs::exists(printed)) return true;
        if (!fs::exists(writer)) return false;
        const auto pump = own_thread("restic-stdout");
        const std::string text = test::read_file(writer);
        const std::string pid = text.substr(0, text.find('\n'));
        return pump && waits_in(*pump).contains("futex") && waits_in(fs::path("/proc") / pid).contains("pipe_write");
      },
      4 * test::long_wait);
}

TEST(ResticRun, AnHourOfStatusLinesIsHeldBackAndNotKept) {
  TempDir dir;
  if (!kernel_tells_waits()) GTEST_SKIP() << "This kernel does not tell what a process waits in.";
  const std::string status =
      R"({"message_type":"status","seconds_elapsed":1234,"percent_done":0.4979,"total_files":1250,)"
      R"("files_done":622,"total_bytes":5000000000,"bytes_done":2489500000,)"
      R"("current_files":["/srv/games/alpha/world/region/r.12.-3.mca"]})";
  const std::string summary = R"({"message_type":"summary","snapshot_id":"5a1b2c3d","data_added":1000})";
  constexpr int kLines = 201'600;
  const fs::path writer = dir / "writer";
  const fs::path printed = dir / "printed";
  const ResticConfig config =
      stand_in(dir, fmt::format("yes '{}' | head -n {} &\necho $! > '{}'\nwait $!\ntouch '{}'\necho '{}'\n", status,
                                kLines, writer.string(), printed.string(), summary));
  const std::size_t heap_before = test::live_heap_bytes();
  std::size_t seen = 0;
  bool held = false;
  std::size_t heap_held = 0;
  std::size_t heap_most = 0;
  auto run = restic_run(
      config, {"backup", "--json"},
      [&](std::string_view) {
        if (++seen % 1000 == 0) heap_most = std::max(heap_most, test::live_heap_bytes());
        if (seen != 1) return;
        // The first line is held until restic cannot go on printing.
        EXPECT_TRUE(printer_held_back(writer, printed));
        held = !fs::exists(printed);
        heap_held = test::live_heap_bytes();
      },
      restic_never_cancelled);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_TRUE(held) << "restic printed an hour of status lines while the first was held";
  EXPECT_LT(heap_held, heap_before + 4 * 1024 * 1024) << heap_held - heap_before;
  EXPECT_LT(heap_most, heap_before + 8 * 1024 * 1024) << heap_most - heap_before;
  EXPECT_EQ(seen, static_cast<std::size_t>(kLines) + 1);
  // The last lines are kept, the summary last among them.
  EXPECT_LE(run->stdout_text.size(), restic_kept_bytes);
  EXPECT_TRUE(run->stdout_text.ends_with("\n" + summary + "\n"));
}

// Lines of a megabyte or a quarter of one (a file list, a stack dump), printed as fast as a
// stand-in can for a caller that takes them slower: what waits for the caller is bounded in
// bytes, not in lines, so restic is held back by its pipe after a few megabytes whatever
// its lines' length. Before, 256 lines waited: a quarter of a gigabyte of megabyte lines.
TEST(ResticRun, LongLinesPrintedAsFastAsResticCanAreHeldBackByTheirBytes) {
  TempDir dir;
  if (!kernel_tells_waits()) GTEST_SKIP() << "This kernel does not tell what a process waits in.";
  struct Case {
    std::size_t line_bytes;  // with its line feed
    int lines;
  };
  const Case cases[] = {{restic_line_limit, 40}, {restic_line_limit / 4, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_bytes);
    const fs::path writer = dir / "writer";
    const fs::path printed = dir / "printed";
    fs::remove(writer);
    fs::remove(printed);
    const ResticConfig config = stand_in(
        dir, fmt::format("awk 'BEGIN {{ s = \"x\"; while (length(s) < {0}) s = s s; s = substr(s, 1, {0}); "
                         "for (i = 0; i < {1}; i++) print s }}' &\necho $! > '{2}'\nwait $!\ntouch '{3}'\necho done\n",
                         c.line_bytes - 1, c.lines, writer.string(), printed.string()));
    const std::size_t heap_before = test::live_heap_bytes();
    int seen = 0;
    bool held = false;
    std::size_t heap_held = 0;
    std::size_t heap_most = 0;
    auto run = restic_run(
        config, {"backup", "--json"},
        [&](std::string_view line) {
          heap_most = std::max(heap_most, test::live_heap_bytes());
          if (++seen != 1) return;
          EXPECT_EQ(line.size(), c.line_bytes - 1);
          EXPECT_TRUE(printer_held_back(writer, printed));
          held = !fs::exists(printed);
          heap_held = test::live_heap_bytes();
        },
        restic_never_cancelled);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_TRUE(held) << "restic printed all its lines while the first was held";
    constexpr std::size_t kMiB = 1024 * 1024;
    EXPECT_LT(heap_held, heap_before + 12 * kMiB) << (heap_held - heap_before) / kMiB << " MiB";
    EXPECT_LT(heap_most, heap_before + 16 * kMiB) << (heap_most - heap_before) / kMiB << " MiB";
    EXPECT_EQ(seen, c.lines + 1);
    // The last line, and no older one that would take the capture past its bytes.
    EXPECT_EQ(run->stdout_text, "done\n");
  }
}

TEST(ResticRun, ARunEndedByASignalHasNoExitCodeButKeepsBothCaptures) {
  TempDir dir;
  auto run = run_collecting(stand_in(dir, "echo out\necho err >&2\nkill -KILL $$\n"));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->exit_code, std::nullopt);
  EXPECT_EQ(run.result->stdout_text, "out\n");
  EXPECT_EQ(run.result->stderr_text, "err\n");
}

TEST(ResticRun, TheRepositoryAndPasswordTravelOnlyInTheEnvironment) {
  TempDir dir;
  ::unsetenv("RESTIC_CACHE_DIR");
  ::setenv("VANTREL_RESTIC_TEST_INHERITED", "kept", 1);
  ResticConfig config = stand_in(dir,
                                 "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                                 "printf 'repository=%s\\n' \"$RESTIC_REPOSITORY\"\n"
                                 "printf 'password=%s\\n' \"$RESTIC_PASSWORD\"\n"
                                 "printf 'cache=%s\\n' \"${RESTIC_CACHE_DIR-unset}\"\n"
                                 "printf 'inherited=%s\\n' \"$VANTREL_RESTIC_TEST_INHERITED\"\n"
                                 "printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                                 "tr '\\000' ' ' < /proc/$$/cmdline; echo\n");
  config.password = "pass word $HOME";

  auto without_cache = run_collecting(config, {"snapshots", "--json", "two words"});
  ASSERT_TRUE(without_cache.result) << without_cache.result.error();
  const std::string command_line = without_cache.lines.back();
  without_cache.lines.pop_back();
  EXPECT_EQ(without_cache.lines, (std::vector<std::string>{
                                     "arg=snapshots",
                                     "arg=--json",
                                     "arg=two words",
                                     "repository=rest:https://127.0.0.1:9/repo",
                                     "password=pass word $HOME",
                                     "cache=unset",
                                     "inherited=kept",
                                     "stdin=/dev/null",
                                 }));
  EXPECT_EQ(command_line.find("pass word"), std::string::npos) << command_line;

  config.cache_dir = (dir / "cache").string();
  auto with_cache = run_collecting(config);
  ASSERT_TRUE(with_cache.result) << with_cache.result.error();
  EXPECT_NE(std::find(with_cache.lines.begin(), with_cache.lines.end(), "cache=" + (dir / "cache").string()),
            with_cache.lines.end());
}

TEST(ResticRun, ACancellationWhileResticIsSilentIsSentWithinAPollPeriod) {
  TempDir dir;
  // `exec` makes the shell the sleep itself, so the signal reaches the process that holds
  // the pipes.
  const ResticConfig config = stand_in(dir, "echo ready\nexec sleep 60\n");
  bool ready = false;
  int asked_after_ready = 0;
  const auto started = std::chrono::steady_clock::now();
  auto result = restic_run(
      config, {"backup"}, [&](std::string_view line) { ready = ready || line == "ready"; },
      [&] {
        // The check right after the line answers no; the next one comes only from the
        // 100 ms wait, while restic prints nothing.
        return ready && ++asked_after_ready == 2;
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, std::nullopt);  // ended by SIGTERM
  EXPECT_EQ(asked_after_ready, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ResticRun, ResticThatIgnoresSigtermGetsExactlyOneAndIsWaitedFor) {
  TempDir dir;
  const std::string terms = (dir / "terms").string();
  const ResticConfig config = stand_in(dir, "trap 'echo term >> \"" + terms +
                                                "\"' TERM\necho ready\n"
                                                "i=0\nwhile [ $i -lt 5 ]; do sleep 0.1; echo tick; i=$((i+1)); done\n");
  bool ready = false;
  int asked_after_cancel = 0;
  bool cancelled = false;
  std::vector<std::string> lines;
  auto result = restic_run(
      config, {"backup"},
      [&](std::string_view line) {
        lines.emplace_back(line);
        ready = ready || line == "ready";
      },
      [&] {
        if (cancelled) ++asked_after_cancel;
        cancelled = cancelled || ready;
        return cancelled;
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(asked_after_cancel, 0);
  EXPECT_EQ(file_lines(terms), std::vector<std::string>{"term"});
  EXPECT_EQ(lines.size(), 6u);  // ready and every tick: the run read on to the end
}

// A restic whose cleanup after SIGTERM does not end (its repository takes nothing) is killed
// once its grace is over: a cancel ends the run, and so the backup, in a time that is known.
// A command that takes no lock in the repository has nothing to clean up there, and is ended
// at once (`init` waits out its TLS handshake after SIGTERM). Before, those waited the grace
// too.
TEST(ResticRun, ACancelledResticThatDoesNotEndIsKilledAfterItsGraceOrAtOnceWithoutALock) {
  TempDir dir;
  const std::string signals = (dir / "signals").string();
  // It would end by itself only long after any grace.
  ResticConfig config = stand_in(dir, "trap 'echo term >> \"" + signals +
                                          "\"' TERM\necho ready\ni=0\nwhile [ $i -lt 1200 ]; do sleep 0.05; "
                                          "i=$((i+1)); done\n");
  struct Case {
    std::vector<std::string> args;
    std::chrono::seconds grace;
    bool at_once;
  };
  const Case cases[] = {
      {{"backup"}, std::chrono::seconds(2), false},
      {{"init"}, std::chrono::seconds(60), true},
      {{"unlock"}, std::chrono::seconds(60), true},
      {{"snapshots", "--json", "--no-lock"}, std::chrono::seconds(60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    fs::remove(signals);
    config.end_grace = c.grace;
    bool ready = false;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    auto result = restic_run(
        config, c.args, [&](std::string_view line) { ready = ready || line == "ready"; },
        [&] {
          if (ready && !cancelled_at) cancelled_at = std::chrono::steady_clock::now();
          return ready;
        });
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(cancelled_at);
    EXPECT_EQ(result->exit_code, std::nullopt);  // killed
    if (c.at_once) {
      // A few polls: far short of the grace.
      EXPECT_LT(ended_at - *cancelled_at, std::chrono::seconds(20));
      continue;
    }
    EXPECT_EQ(file_lines(signals), std::vector<std::string>{"term"});
    // The grace and a few polls: far short of the minute the script would take.
    EXPECT_GE(ended_at - *cancelled_at, config.end_grace);
    EXPECT_LT(ended_at - *cancelled_at, config.end_grace + std::chrono::seconds(20));
  }
}

// restic's retries of a request that fails, as the run hears of them.
struct HeardRetries {
  std::vector<ResticRetryNotice> notices;
  std::vector<std::string> lines;

  void listen(ResticConfig& config) {
    config.on_retry = [this](const ResticRetryNotice& notice) { notices.push_back(notice); };
  }
  [[nodiscard]] ResticLineCallback on_line() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  [[nodiscard]] bool any_line_holds(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(text); });
  }
};

// The real restic against a repository it cannot reach: a loopback port that nothing listens
// on, and a host name on a computer without a network. restic by itself would try for 15
// minutes; the run gives up after its limit, with the sentence that says where and why.
TEST(ResticRun, ARepositoryThatCannotBeReachedIsGivenUpOnWithWhy) {
  TempDir dir;
  const std::string refusing = fmt::format("127.0.0.1:{}", test::free_loopback_port());
  struct Case {
    std::string program;
    std::string repository;
    std::string host;
    std::string reason;
  };
  std::vector<Case> cases = {{"restic", "rest:https://" + refusing + "/r/", refusing, "connection refused"}};
  const auto offline = test::restic_without_network(dir.path());
  if (offline)
    cases.push_back({offline->string(), "rest:https://backups.example/demo/", "backups.example", "no such host"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    ResticConfig config;
    config.program = c.program;
    config.repository = c.repository;
    config.password = "pw";
    config.cache_dir = (dir / "cache").string();
    config.retry_limit = std::chrono::milliseconds(1500);
    HeardRetries heard;
    heard.listen(config);
    const auto started = std::chrono::steady_clock::now();
    auto run = restic_run(config, {"cat", "config"}, heard.on_line(), restic_never_cancelled);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), fmt::format("The backup storage at {} could not be reached for 2 seconds: {}. Check this "
                                       "computer's internet connection and try again.",
                                       c.host, c.reason));
    ASSERT_FALSE(heard.notices.empty());
    const std::regex told(fmt::format(R"(The backup storage at {} cannot be reached yet: {}; trying again in \d+ s\.)",
                                      std::regex_replace(c.host, std::regex(R"([.\[\]])"), R"(\$&)"), c.reason));
    for (const auto& notice : heard.notices) {
      EXPECT_TRUE(std::regex_match(notice.sentence, told)) << notice.sentence;
      ASSERT_TRUE(notice.gives_up_at);
      EXPECT_GE(*notice.gives_up_at, started + config.retry_limit);
    }
    // restic's own lines are not lost on the way.
    EXPECT_TRUE(heard.any_line_holds("returned error, retrying after")) << ::testing::PrintToString(heard.lines);
  }
  if (!offline)
    GTEST_SKIP() << "This machine lets no test make a network namespace, so restic without a network "
                    "was not tried.";
}

TEST(ResticRun, ARetryThatGetsThroughIsNotGivenUpOn) {
  TempDir dir;
  // Through before the limit, then busy for longer than it.
  const ResticConfig scripted = stand_in(dir,
                                         "echo 'Stat(<config/>) returned error, retrying after 1s: dial tcp "
                                         "127.0.0.1:9: connect: connection refused' >&2\n"
                                         "echo 'Stat(<config/>) operation successful after 1 retries' >&2\n"
                                         "sleep 2\necho done\n");
  ResticConfig config = scripted;
  config.retry_limit = std::chrono::seconds(1);
  HeardRetries heard;
  heard.listen(config);
  auto run = restic_run(config, {"cat", "config"}, heard.on_line(), restic_never_cancelled);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  ASSERT_EQ(heard.notices.size(), 2u);
  EXPECT_EQ(heard.notices[0].sentence,
            "The backup storage at 127.0.0.1:9 cannot be reached yet: connection refused; trying again in 1 s.");
  EXPECT_TRUE(heard.notices[0].gives_up_at);
  // Through again: nothing to give up on any more.
  EXPECT_EQ(heard.notices[1].sentence, "");
  EXPECT_FALSE(heard.notices[1].gives_up_at);
}

// restic waits out a pause longer than the limit after a connection failure, as it does
// after minutes of outage. A server at the address restic tried that answers a probe keeps
// the run going until restic tries again; one that does not is given up on.
TEST(ResticRun, AServerThatAnswersWhileResticWaitsToRetryKeepsTheRun) {
  TempDir dir;
  test::RestServer tls;
  // Takes connections and never finishes a TLS handshake.
  test::RawTcpFixture plain({.reply = "HTTP/1.0 200 OK\r\n\r\n", .close_after = true, .silent = false});
  struct Case {
    std::string name;
    std::uint16_t port;
    bool completes;
  };
  const Case cases[] = {{"answers", tls.port(), true}, {"does not answer", plain.port(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_executable(dir / "restic",
                     fmt::format("#!/bin/bash\n"
                                 "echo 'Stat(<config/>) returned error, retrying after 3s: dial tcp 127.0.0.1:{0}: "
                                 "connect: connection refused' >&2\n"
                                 "trap 'kill $pause; exit 130' INT\n"
                                 "sleep 3 >/dev/null 2>&1 &\n"
                                 "pause=$!\n"
                                 "wait $pause\n"
                                 "echo 'Stat(<config/>) operation successful after 1 retries' >&2\n"
                                 "echo done\n",
                                 c.port));
    ResticConfig config;
    config.program = (dir / "restic").string();
    config.repository = fmt::format("rest:https://127.0.0.1:{}/r/", c.port);
    config.password = "pw";
    config.retry_limit = std::chrono::milliseconds(1500);
    HeardRetries heard;
    heard.listen(config);
    auto run = restic_run(config, {"cat", "config"}, heard.on_line(), restic_never_cancelled);
    if (c.completes) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->stdout_text, "done\n");
      ASSERT_FALSE(heard.notices.empty());
      EXPECT_FALSE(heard.notices.back().gives_up_at);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), fmt::format("The backup storage at 127.0.0.1:{} could not be reached for 2 seconds: "
                                         "connection refused. Check this computer's internet connection and try "
                                         "again.",
                                         c.port));
    }
  }
}

TEST(ResticRun, AResticThatDoesNotEndWhenGivenUpOnIsKilledAfterItsGrace) {
  TempDir dir;
  const std::string signals = (dir / "signals").string();
  ResticConfig config = stand_in(
      dir, "trap 'echo int >> \"" + signals + "\"' INT\ntrap 'echo term >> \"" + signals +
               "\"' TERM\n"
               "echo 'Stat(<config/>) returned error, retrying after 1s: dial tcp 127.0.0.1:9: connect: connection "
               "refused' >&2\n"
               "while :; do sleep 0.05; done\n");
  config.retry_limit = std::chrono::milliseconds(0);
  // Long enough for a loaded machine to run the script's trap once its sleep is over.
  config.end_grace = std::chrono::seconds(3);
  HeardRetries heard;
  heard.listen(config);
  auto run = restic_run(config, {"cat", "config"}, heard.on_line(), restic_never_cancelled);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "The backup storage at 127.0.0.1:9 could not be reached: connection refused. Check this computer's "
            "internet connection and try again.");
  // Asked once to end, so that it could take its lock out; then killed.
  EXPECT_EQ(file_lines(signals), std::vector<std::string>{"int"});
}

class ResticAgainstRestServer : public ::testing::Test {
 protected:
  test::RestServer server;
  TempDir scratch;
  ResticConfig config = test::rest_restic_config(server, "repo", scratch / "cache");
};

TEST_F(ResticAgainstRestServer, ConfigIsMissingUntilInitAndASecondInitFails) {
  auto missing = run_collecting(config, {"cat", "config"});
  ASSERT_TRUE(missing.result) << missing.result.error();
  EXPECT_NE(missing.result->exit_code, 0);
  EXPECT_NE(missing.result->exit_code, std::nullopt);

  auto first = run_collecting(config, {"init"});
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(first.result->exit_code, 0) << first.result->stderr_text;
  EXPECT_EQ(first.result->stdout_text.find(config.password), std::string::npos);

  auto second = run_collecting(config, {"init"});
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_NE(second.result->exit_code, 0);
  EXPECT_NE(second.result->stderr_text.find("already exists"), std::string::npos) << second.result->stderr_text;

  auto present = run_collecting(config, {"cat", "config"});
  ASSERT_TRUE(present.result) << present.result.error();
  EXPECT_EQ(present.result->exit_code, 0) << present.result->stderr_text;
}

TEST_F(ResticAgainstRestServer, CancellingABackupOfAGigabyteEndsItAtOnce) {
  test::restic_init_repository(config);
  test::make_sparse_folder(scratch / "world", std::uint64_t{1} << 30, 4);
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::vector<std::string> lines;
  auto result = restic_run(
      config, {"backup", "--json", (scratch / "world").string()},
      [&](std::string_view line) {
        lines.emplace_back(line);
        // Cancel once restic is well into the data.
        if (!cancel && line.find("\"bytes_done\"") != std::string_view::npos) {
          cancelled_at = std::chrono::steady_clock::now();
          cancel = true;
        }
      },
      [&] { return cancel.load(); });
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(cancel) << result->stderr_text;
  EXPECT_NE(result->exit_code, 0);
  EXPECT_EQ(result->stdout_text.find("\"summary\""), std::string::npos);
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(1));
}

// A storage that answers every upload with 503 while restic backs up: restic tries again,
// the run gives up on it, and restic, asked to end, takes its lock out of the repository, so
// that the next run of any kind finds it free.
TEST_F(ResticAgainstRestServer, AGivenUpRunLeavesNoLockAndTheRepositoryTakesTheNextBackup) {
  test::restic_init_repository(config);
  fs::create_directories(scratch / "world");
  {
    std::mt19937 bytes(7);
    std::ofstream file(scratch / "world" / "region.mca", std::ios::binary);
    for (int i = 0; i < 256 * 1024; ++i) file.put(static_cast<char>(bytes()));
  }
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  test::RestRelay relay(server, test::refuse_data_uploads(503, refusing));
  ResticConfig relayed = config;
  relayed.repository = relay.repository("repo");
  relayed.retry_limit = std::chrono::seconds(1);
  HeardRetries heard;
  heard.listen(relayed);
  auto run =
      restic_run(relayed, {"backup", "--json", (scratch / "world").string()}, heard.on_line(), restic_never_cancelled);
  ASSERT_FALSE(run);
  const std::string storage = fmt::format("The backup storage at 127.0.0.1:{}", relay.port());
  EXPECT_TRUE(run.error().starts_with(storage + " kept failing for 1 second: ")) << run.error();
  ASSERT_FALSE(heard.notices.empty());
  EXPECT_TRUE(heard.notices.front().sentence.starts_with(storage + " cannot be used yet: "))
      << heard.notices.front().sentence;
  EXPECT_GT(relay.answered(), 0u);

  const fs::path locks = server.data_dir() / "repo" / "locks";
  std::error_code error;
  EXPECT_TRUE(!fs::exists(locks, error) || fs::is_empty(locks, error)) << ::testing::PrintToString(heard.lines);

  refusing->store(false);
  auto next = restic_run(relayed, {"backup", "--json", (scratch / "world").string()}, restic_ignore_line,
                         restic_never_cancelled);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->exit_code, 0) << next->stderr_text;
}

// A slow link to the repository that drops, as a person's may. restic backs up one pack of
// 600 kB over 250 kB/s, so that trying the pack again takes longer than the limit of 2 s
// while its bytes move: a reset, or an outage shorter than the limit, costs the backup
// nothing; a repository gone for good is given up on within the limit all the same, the
// bytes restic moved before and the server it reached then holding nothing.
TEST_F(ResticAgainstRestServer, ASlowLinkThatDropsLosesTheBackupOnlyWhenTheRepositoryIsGone) {
  test::restic_init_repository(config);
  constexpr std::uint64_t kIntoThePack = 150'000;
  // The reset comes late in the pack. The small tree pack goes up beside it, and the
  // repository's server refuses a pack file it already has: a reset between that pack's
  // arrival and its answer's (the server syncs it to disk first, slowly on a busy machine)
  // would have restic send it again and fail on the refusal, whatever the run does.
  constexpr std::uint64_t kLateInThePack = 450'000;
  constexpr auto kForGood = std::chrono::milliseconds::max();
  struct Case {
    std::string name;
    std::optional<std::uint64_t> reset_after;
    std::optional<std::chrono::milliseconds> outage;
    bool completes;
  };
  const Case cases[] = {
      {"one reset", kLateInThePack, std::nullopt, true},
      {"down for half the limit", std::nullopt, std::chrono::milliseconds(1000), true},
      {"gone for good", std::nullopt, kForGood, false},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_unseen_world(scratch.path(), ++seed, 600'000);
    test::TcpLink link(server.port(), {.upload_rate = 250'000, .reset_after = c.reset_after});
    ResticConfig linked = config;
    linked.repository = link.repository("repo");
    linked.retry_limit = std::chrono::seconds(2);
    linked.end_grace = std::chrono::milliseconds(500);
    HeardRetries heard;
    heard.listen(linked);
    std::optional<std::chrono::steady_clock::time_point> down_at;
    std::thread outage([&] {
      if (!c.outage) return;
      ASSERT_TRUE(test::eventually([&] { return link.uploaded() >= kIntoThePack; }));
      link.go_down();
      down_at = std::chrono::steady_clock::now();
      if (*c.outage == kForGood) return;
      // The outage itself: the link stays down this long, whatever restic does meanwhile.
      std::this_thread::sleep_for(*c.outage);
      link.come_up();
    });
    const auto began = std::chrono::steady_clock::now();
    // Only a hang guard: restic by itself would go on trying for 15 minutes.
    auto run = restic_run(linked, {"backup", "--json", (scratch / "world").string()}, heard.on_line(),
                          [&] { return std::chrono::steady_clock::now() - began > 2 * test::long_wait; });
    const auto ended_at = std::chrono::steady_clock::now();
    outage.join();
    EXPECT_EQ(c.reset_after.has_value(), link.reset_made());

    // restic did meet the link's failure, and told of it.
    const std::string storage = fmt::format("The backup storage at 127.0.0.1:{}", link.port());
    EXPECT_TRUE(std::any_of(heard.notices.begin(), heard.notices.end(), [&](const ResticRetryNotice& notice) {
      return notice.sentence.starts_with(storage + " cannot be reached yet: ");
    })) << ::testing::PrintToString(heard.lines);
    if (c.completes) {
      ASSERT_TRUE(run) << run.error() << ::testing::PrintToString(heard.lines);
      EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
      EXPECT_NE(run->stdout_text.find(R"("message_type":"summary")"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(run) << ::testing::PrintToString(heard.lines);
    EXPECT_TRUE(run.error().starts_with(storage + " could not be reached for 2 seconds: ")) << run.error();
    // restic held a lock there when the link went; it stays there, and that is told.
    EXPECT_TRUE(heard.notices.back().sentence.starts_with(storage + " may still hold this computer's lock"))
        << heard.notices.back().sentence;
    ASSERT_TRUE(down_at);
    // The limit after restic's first failure, and its grace to end: generous for a loaded
    // machine, and far short of what restic alone takes.
    EXPECT_LT(ended_at - *down_at, linked.retry_limit + linked.end_grace + std::chrono::seconds(8));
  }
}

// A repository that answers, but a byte a second: each of restic's tries moves a few bytes
// and never a request, and restic alone goes on for 15 minutes (and, once its upload is
// under way, notices nothing for minutes: the reply keeps coming). The run gives up on it
// within the limit and its window, whether it trickled from the first connection or began
// to in the middle of the upload, with the sentence that says where and why.
TEST_F(ResticAgainstRestServer, ARepositoryThatOnlyTricklesIsGivenUpOn) {
  test::restic_init_repository(config);
  constexpr std::uint64_t kIntoTheUpload = 300'000;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> trickles_after;  // uploaded bytes; none: from the start
  };
  const Case cases[] = {{"from the first connection", std::nullopt}, {"from the middle of the upload", kIntoTheUpload}};
  unsigned seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_unseen_world(scratch.path(), ++seed, 2'000'000);
    test::TcpLink link(server.port(), {.upload_rate = 250'000});
    ResticConfig linked = config;
    linked.repository = link.repository("repo");
    linked.retry_limit = std::chrono::seconds(3);
    linked.end_grace = std::chrono::milliseconds(500);
    linked.lock_grace = std::chrono::seconds(1);
    HeardRetries heard;
    heard.listen(linked);
    std::optional<std::chrono::steady_clock::time_point> trickled_at;
    if (!c.trickles_after) {
      link.trickle(1);
      trickled_at = std::chrono::steady_clock::now();
    }
    std::thread trickle([&] {
      if (!c.trickles_after) return;
      ASSERT_TRUE(test::eventually([&] { return link.uploaded() >= *c.trickles_after; }));
      link.trickle(1);
      trickled_at = std::chrono::steady_clock::now();
    });
    const auto began = std::chrono::steady_clock::now();
    // Only a hang guard: restic by itself would go on trying for 15 minutes.
    auto run = restic_run(linked, {"backup", "--json", (scratch / "world").string()}, heard.on_line(),
                          [&] { return std::chrono::steady_clock::now() - began > 3 * test::long_wait; });
    const auto ended_at = std::chrono::steady_clock::now();
    trickle.join();

    const std::string storage = fmt::format("The backup storage at 127.0.0.1:{}", link.port());
    ASSERT_FALSE(run) << run->stderr_text;
    // Bytes came, too slowly to serve anything.
    EXPECT_TRUE(run.error().starts_with(storage + " is too slow: restic waited on it for ")) << run.error();
    ASSERT_TRUE(trickled_at);
    // The window before it counts the trickle slow, the time what the link's buffers took
    // at once would need to pass at the rate, the limit (here twice the window), and the
    // run's end, as the run named them: generous for a loaded machine, and far short of
    // restic alone.
    std::optional<std::chrono::steady_clock::time_point> named;
    for (const auto& notice : heard.notices) {
      if (notice.gives_up_at) named = notice.gives_up_at;
    }
    ASSERT_TRUE(named) << ::testing::PrintToString(heard.lines);
    EXPECT_LT(ended_at, *named + std::chrono::seconds(2) + restic_end_allowance(linked) + std::chrono::seconds(20))
        << ::testing::PrintToString(heard.lines);
    // A repository that answers a byte a second takes no `unlock` either: the lock restic
    // may have left is told.
    ASSERT_FALSE(heard.notices.empty());
    EXPECT_EQ(heard.notices.back().sentence, storage +
                                                 " may still hold this computer's lock from the run that was "
                                                 "given up: other computers take it for one in use for up to "
                                                 "30 minutes, and the next backup from this computer removes it.");
  }
}

// How long the tests behind a slow proxy let the `unlock` after a give-up or a kill run.
constexpr auto kLoadedUnlockGrace = std::chrono::seconds(60);

// A proxy or tunnel between restic and its repository that takes every byte at once and
// passes it on at a kilobyte a second: restic's own connection sees its upload taken in a
// moment, and restic alone waits for a quarter of an hour. The run waits as long as what the
// proxy took could still be passing at the rate a backup needs (here 100 kB a second, so
// that the test is short), says that it waits for it, then gives up within the time it
// names, tells that the storage is too slow with what went out towards it, and takes out
// the lock restic left there.
TEST_F(ResticAgainstRestServer, AProxyThatTakesAnUploadAtOnceAndPassesItOnSlowlyIsGivenUpOnAsTooSlow) {
  test::restic_init_repository(config);
  write_unseen_world(scratch.path(), 201, 2'000'000);
  test::TcpLink proxy(server.port(), {.upload_rate = 1'000, .absorb_upload = true});
  ResticConfig proxied = config;
  proxied.repository = proxy.repository("repo");
  proxied.retry_limit = std::chrono::seconds(8);
  proxied.useful_rate = 100'000;
  proxied.end_grace = std::chrono::seconds(2);
  // The `unlock` after the give-up is a restic run of its own: a loaded machine may need
  // longer for it than the default grace.
  proxied.lock_grace = kLoadedUnlockGrace;
  HeardRetries heard;
  heard.listen(proxied);
  const auto began = std::chrono::steady_clock::now();
  // Only a hang guard: restic by itself would go on for 15 minutes.
  auto run = restic_run(proxied, {"backup", "--json", (scratch / "world").string()}, heard.on_line(),
                        [&] { return std::chrono::steady_clock::now() - began > 6 * test::long_wait; });
  const auto ended_at = std::chrono::steady_clock::now();

  ASSERT_FALSE(run) << run->stderr_text;
  const std::regex too_slow(fmt::format(R"(The backup storage at 127\.0\.0\.1:{} is too slow: restic waited on it )"
                                        R"(for \d+ seconds, long enough for the ([\d,]+) bytes sent to it to have )"
                                        R"(reached it at 100 kB a second\. Check this computer's internet connection )"
                                        R"(and try again\.)",
                                        proxy.port()));
  std::smatch said;
  ASSERT_TRUE(std::regex_match(run.error(), said, too_slow)) << run.error();
  // What was sent is what the proxy took, not more.
  std::string sent = said[1].str();
  std::erase(sent, ',');
  EXPECT_LE(std::stoull(sent), proxy.taken() + 64 * 1024);
  // It said what it waited for, and gave up within the time it named last (which moves on
  // as the proxy takes more), and the run's end: generous for a loaded machine, and far
  // short of what restic alone takes.
  const auto waited = std::find_if(heard.notices.begin(), heard.notices.end(), [&](const ResticRetryNotice& notice) {
    return notice.sentence.contains("has not confirmed yet the");
  });
  EXPECT_NE(waited, heard.notices.end()) << ::testing::PrintToString(heard.lines);
  std::optional<std::chrono::steady_clock::time_point> named;
  for (const auto& notice : heard.notices) {
    if (notice.gives_up_at) named = notice.gives_up_at;
  }
  ASSERT_TRUE(named);
  EXPECT_LT(ended_at, *named + std::chrono::seconds(2) + restic_end_allowance(proxied) + std::chrono::seconds(20))
      << ::testing::PrintToString(heard.lines);
  // The repository still takes a small request: restic's lock is out of it.
  const fs::path locks = server.data_dir() / "repo" / "locks";
  std::error_code error;
  EXPECT_TRUE(!fs::exists(locks, error) || fs::is_empty(locks, error));
  EXPECT_FALSE(std::any_of(heard.notices.begin(), heard.notices.end(),
                           [](const ResticRetryNotice& notice) { return notice.sentence.contains("lock"); }));
}

// Honest links behind an intermediary that takes restic's bytes at once and passes them on
// at a pace above the rate a backup needs: an absorbing proxy, and socat in front of a slow
// link (its socket buffers take a few megabytes). Nothing proves that the bytes reached the
// repository until restic's requests complete, minutes later on a slow link, and nothing
// proves that they did not: the backup completes, as restic alone does over the same path.
// Before, the run gave up as soon as restic had waited the limit, with "only N bytes reached
// it" counting the repository's flow-control frames.
TEST_F(ResticAgainstRestServer, AnIntermediaryThatTakesEverythingAtOnceNeverCostsABackupResticAloneWouldFinish) {
  test::restic_init_repository(config);
  struct Case {
    std::string name;
    bool socat;
    std::uint64_t rate;
    int world_bytes;
  };
  const Case cases[] = {
      {"an absorbing proxy at 50 kB/s", false, 50'000, 600'000},
      {"socat in front of a 20 kB/s link", true, 20'000, 300'000},
  };
  unsigned seed = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_unseen_world(scratch.path(), ++seed, c.world_bytes);
    test::TcpLink link(server.port(), {.upload_rate = c.rate, .absorb_upload = !c.socat});
    std::optional<test::SocatRelay> socat;
    if (c.socat) socat.emplace(link.port());
    ResticConfig linked = config;
    linked.repository = socat ? socat->repository("repo") : link.repository("repo");
    // Far shorter than what one upload takes to pass.
    linked.retry_limit = std::chrono::seconds(2);
    linked.end_grace = std::chrono::milliseconds(500);
    HeardRetries heard;
    heard.listen(linked);
    const auto began = std::chrono::steady_clock::now();
    auto run = restic_run(linked, {"backup", "--json", (scratch / "world").string()}, heard.on_line(),
                          [&] { return std::chrono::steady_clock::now() - began > 6 * test::long_wait; });
    ASSERT_TRUE(run) << run.error() << ::testing::PrintToString(heard.lines);
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    EXPECT_NE(run->stdout_text.find(R"("message_type":"summary")"), std::string::npos);
    // The whole world went over the link at its pace, not in a moment.
    EXPECT_GE(link.uploaded(), static_cast<std::uint64_t>(c.world_bytes));
  }
}

// What the process's TCP connections have had acknowledged so far, all together; nothing when
// the kernel does not tell.
std::optional<std::uint64_t> bytes_acked_by(pid_t pid) {
  const auto inodes = process_socket_inodes(pid);
  if (!inodes) return std::nullopt;
  const auto counts = tcp_connection_counts(*inodes);
  if (!counts) return std::nullopt;
  std::uint64_t acked = 0;
  for (const auto& count : *counts) acked += count.bytes_acked;
  return acked;
}

// The bytes of the files under a folder.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error)) bytes += it->file_size(size_error);
  }
  return bytes;
}

// A link to the repository that falls below the rate a backup needs after a fast phase, while
// restic uploads its one pack: direct, behind socat, and behind a proxy that takes restic's
// bytes at once. Each run gives up within the limit, its window and what was still
// unconfirmed at the fall could need at the rate, and says so truly: the wait it names was
// long enough for the bytes it names to have passed at the rate, and those bytes are not what
// the storage already held. Before, behind socat or the proxy, everything taken in the fast
// phase counted as on its way until it could have passed again at the rate, and the
// sentence named it all.
TEST_F(ResticAgainstRestServer, ALinkThatFallsBelowTheRateAfterAFastPhaseIsGivenUpOnWhateverLiesBetween) {
  test::restic_init_repository(config);
  constexpr std::uint64_t kRate = 100'000;  // the rate a backup needs here, so that the test is short
  constexpr int kWorld = 14'000'000;
  constexpr std::uint64_t kFallsAfter = 9'000'000;  // bytes the server has received
  write_executable(scratch / "restic-telling",
                   fmt::format("#!/bin/sh\necho $$ > '{}'\nexec restic \"$@\"\n", (scratch / "pid").string()));
  struct Case {
    std::string name;
    bool socat;
    bool absorbs;
  };
  const Case cases[] = {
      {"direct", false, false}, {"behind socat", true, false}, {"behind an absorbing proxy", false, true}};
  unsigned seed = 600;
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("fall{}", ++number);
    ResticConfig fresh = test::rest_restic_config(server, name, scratch / ("cache-" + name));
    test::restic_init_repository(fresh);
    write_unseen_world(scratch.path(), ++seed, kWorld);
    test::TcpLink link(server.port(), {.upload_rate = 4'000'000, .absorb_upload = c.absorbs});
    std::optional<test::SocatRelay> socat;
    if (c.socat) socat.emplace(link.port());
    ResticConfig linked = fresh;
    linked.program = (scratch / "restic-telling").string();
    linked.repository = socat ? socat->repository(name) : link.repository(name);
    linked.retry_limit = std::chrono::seconds(4);
    linked.useful_rate = kRate;
    linked.end_grace = std::chrono::seconds(2);
    // The `unlock` after the give-up may wait behind what the link still carries: it is not
    // what is measured here.
    linked.lock_grace = std::chrono::seconds(3);
    HeardRetries heard;
    heard.listen(linked);
    fs::remove(scratch / "pid");
    std::atomic<bool> over{false};
    std::optional<std::chrono::steady_clock::time_point> fell_at;
    std::uint64_t unconfirmed_after_fall = 0;
    // What restic's backup had had acknowledged, and what the server had stored, as time went.
    struct Sample {
      std::chrono::steady_clock::time_point at;
      std::uint64_t acked;
      std::uint64_t stored;
    };
    std::vector<Sample> samples;
    std::thread fall([&] {
      std::optional<pid_t> backup;  // the `unlock` after it writes its own
      std::uint64_t acked = 0;
      while (!over) {
        if (!backup && fs::exists(scratch / "pid")) backup = std::stoi(test::read_file(scratch / "pid"));
        // Its connections' counts go with them, and with restic.
        if (backup) acked = std::max(acked, bytes_acked_by(*backup).value_or(0));
        samples.push_back(Sample{std::chrono::steady_clock::now(), acked, folder_bytes(server.data_dir() / name)});
        if (!fell_at && backup && link.uploaded() >= kFallsAfter) {
          link.set_upload_rate(kRate / 10);
          fell_at = std::chrono::steady_clock::now();
        }
        // Taken from restic, and not at the server yet: the most of it from the fall on
        // (the link's side of the connection goes on taking in what restic sent before it
        // fell until its buffers are full).
        if (fell_at && acked > link.uploaded()) {
          unconfirmed_after_fall = std::max(unconfirmed_after_fall, acked - link.uploaded());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto began = std::chrono::steady_clock::now();
    // Only a hang guard: restic by itself would go on for as long as the upload takes.
    auto run = restic_run(linked, {"backup", "--json", (scratch / "world").string()}, heard.on_line(),
                          [&] { return std::chrono::steady_clock::now() - began > 6 * test::long_wait; });
    const auto ended_at = std::chrono::steady_clock::now();
    over = true;
    fall.join();
    ASSERT_TRUE(fell_at) << "the link never fell";
    ASSERT_FALSE(run) << run->stderr_text;
    const std::regex too_slow(
        R"(The backup storage at 127\.0\.0\.1:\d+ is too slow: restic waited on it for (\d+) )"
        R"(seconds, long enough for the ([\d,]+) bytes sent to it to have reached it at 100 kB a )"
        R"(second\. Check this computer's internet connection and try again\.)");
    std::smatch said;
    ASSERT_TRUE(std::regex_match(run.error(), said, too_slow)) << run.error();
    const std::uint64_t waited_s = std::stoull(said[1].str());
    std::string sent = said[2].str();
    std::erase(sent, ',');
    const std::uint64_t sent_bytes = std::stoull(sent);
    // True of the wait it names: long enough, and of bytes the storage did not hold when the
    // wait began (at the latest the time it names, and the run's end, before the end).
    EXPECT_LE(sent_bytes, waited_s * kRate);
    ASSERT_FALSE(samples.empty());
    // Bytes taken at once just before the wait count as on their way until they could have
    // passed at the rate, stored meanwhile or not: the storage is looked at as it was that
    // much earlier still.
    const auto wait_began_by = ended_at - std::chrono::seconds(waited_s) - restic_end_allowance(linked) -
                               std::chrono::milliseconds(sent_bytes * 1000 / kRate);
    std::uint64_t stored_then = 0;
    for (const auto& sample : samples) {
      if (sample.at <= wait_began_by) stored_then = sample.stored;
    }
    EXPECT_LE(sent_bytes, samples.back().acked - std::min(samples.back().acked, stored_then))
        << "stored when the wait began: " << stored_then << ", sent in all: " << samples.back().acked;
    // The limit and its window, the most that was unconfirmed after the fall at the rate,
    // the run's end, and room for a loaded machine (where restic, slower than the link
    // before the fall, leaves bytes taken at once that this test does not see).
    const auto bound = unreached_give_up_bound(linked.retry_limit) +
                       std::chrono::milliseconds(unconfirmed_after_fall * 1000 / kRate) + restic_end_allowance(linked) +
                       std::chrono::seconds(40);
    std::cout << c.name << ": given up " << std::chrono::duration<double>(ended_at - *fell_at).count()
              << " s after the fall, " << unconfirmed_after_fall << " bytes unconfirmed at most since; " << run.error()
              << "\n";
    EXPECT_LT(ended_at - *fell_at, bound) << "unconfirmed at most after the fall: " << unconfirmed_after_fall << "; "
                                          << ::testing::PrintToString(heard.lines);
  }
}

// A proxy restic reaches the repository through (HTTPS_PROXY) that answers its CONNECT and
// then passes nothing: the only bytes that came back are the proxy's own, and no TLS
// handshake with the repository ever completed. The repository could not be reached:
// restic holds no lock there, and no `unlock` is run for one. Before, the run told "too
// slow: only 117 bytes reached it", that restic may have left its lock, and spent its grace
// on an `unlock`.
TEST(ResticRun, AProxyThatAnswersConnectAndThenPassesNothingIsARepositoryNotReached) {
  TempDir dir;
  write_unseen_world(dir.path(), 501, 10'000);
  test::RawTcpFixture proxy({.reply = "HTTP/1.1 200 Connection established\r\n\r\n", .close_after = false});
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  test::ScopedEnv upper("HTTPS_PROXY", proxy_url);
  test::ScopedEnv lower("https_proxy", proxy_url);
  test::ScopedEnv no_upper("NO_PROXY", std::nullopt);
  test::ScopedEnv no_lower("no_proxy", std::nullopt);
  ResticConfig config;
  config.program = "restic";
  // Never looked up here: the proxy is asked for it.
  config.repository = "rest:https://backups.example:8443/repo/";
  config.password = "pw";
  config.cache_dir = (dir / "cache").string();
  config.retry_limit = std::chrono::seconds(3);
  config.end_grace = std::chrono::seconds(2);
  // An `unlock` would wait on the same proxy this long.
  config.lock_grace = std::chrono::seconds(60);
  HeardRetries heard;
  heard.listen(config);
  const auto began = std::chrono::steady_clock::now();
  auto run = restic_run(config, {"backup", "--json", (dir / "world").string()}, heard.on_line(),
                        [&] { return std::chrono::steady_clock::now() - began > 4 * test::long_wait; });
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(run) << run->stderr_text;
  EXPECT_GT(proxy.connections(), 0u);
  EXPECT_TRUE(run.error().starts_with("The backup storage at backups.example:8443 could not be reached for "))
      << run.error();
  EXPECT_FALSE(std::any_of(heard.notices.begin(), heard.notices.end(), [](const ResticRetryNotice& notice) {
    return notice.sentence.contains("lock");
  })) << ::testing::PrintToString(heard.lines);
  // No `unlock` spent its grace: the give-up, restic's end, and room for a loaded machine.
  EXPECT_LT(ended_at - began, std::chrono::seconds(45)) << ::testing::PrintToString(heard.lines);
}

// A cancel of restic behind a proxy that takes every byte at once and passes it on at a
// kilobyte a second: restic's own removal of its lock waits behind the upload the proxy
// holds, and restic is killed once its grace is over. The run then takes out the lock
// restic left, which another computer would take for one in use, and ends as cancelled.
TEST_F(ResticAgainstRestServer, ACancelledResticKilledBehindASlowProxyLeavesNoLock) {
  test::restic_init_repository(config);
  write_unseen_world(scratch.path(), 301, 2'000'000);
  test::TcpLink proxy(server.port(), {.upload_rate = 1'000, .absorb_upload = true});
  ResticConfig proxied = config;
  proxied.repository = proxy.repository("repo");
  proxied.end_grace = std::chrono::seconds(2);
  proxied.lock_grace = kLoadedUnlockGrace;
  HeardRetries heard;
  heard.listen(proxied);
  const fs::path locks = server.data_dir() / "repo" / "locks";
  const auto locked = [&] {
    std::error_code error;
    return fs::is_directory(locks, error) && !fs::is_empty(locks, error);
  };
  // Cancelled once restic's upload is under way: the proxy holds far more than restic's
  // requests before it took, and restic's lock is in the repository.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  auto run = restic_run(proxied, {"backup", "--json", (scratch / "world").string()}, heard.on_line(), [&] {
    if (!asked_at && proxy.taken() >= 200'000 && locked()) asked_at = std::chrono::steady_clock::now();
    return asked_at.has_value();
  });
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(asked_at) << ::testing::PrintToString(heard.lines);
  ASSERT_TRUE(run) << run.error();
  // Killed: restic did not end by itself.
  EXPECT_EQ(run->exit_code, std::nullopt) << ::testing::PrintToString(heard.lines);
  // The `unlock` is within what the run's end is allowed (a host's exit names it); the rest
  // is room for a loaded machine.
  EXPECT_LT(ended_at - *asked_at, restic_end_allowance(proxied) + std::chrono::seconds(20));
  // A new connection carries the few small requests of an `unlock`.
  EXPECT_FALSE(locked()) << ::testing::PrintToString(heard.lines);
  EXPECT_FALSE(std::any_of(heard.notices.begin(), heard.notices.end(),
                           [](const ResticRetryNotice& notice) { return notice.sentence.contains("lock"); }));
}

}  // namespace
}  // namespace vantrel::supervisor::restic
