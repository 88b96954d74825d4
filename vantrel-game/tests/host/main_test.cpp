#include "game/host/main.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "game/host/instance/discovery.hpp"
#include "game/host/instance/folder.hpp"
#include "game/host/tick.hpp"
#include "game/host/workers/game_leftovers.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/file_mode.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/process_limits.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using test::HostProcess;

std::string program_build_id() {
  auto run = test::run_program("sha256sum", {VANTREL_GAME_EXE});
  return run.out.substr(0, 12);
}

std::string file_text(const fs::path& path) { return fs::exists(path) ? test::read_file(path) : std::string(); }

TEST(HostStart, ListensAndPublishesWhereInAPrivateFolder) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  HostProcess host = HostProcess::start(folder);
  const auto line = host.line_with(" listening at ");
  ASSERT_TRUE(line) << fmt::format("{}", fmt::join(host.lines(), "\n"));
  const std::string build = program_build_id();
  ASSERT_EQ(build.size(), 12u);
  const std::regex expected(
      fmt::format(R"(^\[\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{3}}Z\] Vantrel host {} listening at {} \(pid {}\)\.$)",
                  build, (folder / "host.sock").string(), host.pid()));
  EXPECT_TRUE(std::regex_match(*line, expected)) << *line;

  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(folder / "host.sock"), 0600u);
  EXPECT_EQ(test::read_file(folder / "host.json"),
            fmt::format("{{\n  \"endpoint\": \"{}\",\n  \"pid\": {},\n  \"build\": \"{}\"\n}}",
                        (folder / "host.sock").string(), host.pid(), build));
  EXPECT_EQ(test::read_file(folder / "host.pid"), std::to_string(host.pid()));
  EXPECT_TRUE(fs::is_directory(folder / "crashes" / "app-errors"));
  EXPECT_FALSE(fs::exists(folder / "host.waiting"));

  // A second host on the folder leaves it to the first.
  auto second =
      test::run_game_program({"host"}, test::ProgramOptions{std::nullopt, {{"VANTREL_HOST_DIR", folder.string()}}});
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(second.err.ends_with("] A Vantrel host is already running for this user.\n")) << second.err;
  EXPECT_EQ(read_discovery(folder)->pid, static_cast<std::uint32_t>(host.pid()));

  // Ended by a signal, it takes its records with it; the lock file stays.
  const int status = host.stop(SIGTERM);
  EXPECT_EQ(test::exit_code_of(status), 0);
  EXPECT_FALSE(fs::exists(folder / "host.json"));
  EXPECT_FALSE(fs::exists(folder / "host.pid"));
  EXPECT_TRUE(fs::exists(folder / "host.lock"));
}

TEST(HostStart, WaitsForTheLockWhileNoHostIsPublished) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // flock(1) holds the lock until its command (cat) sees the end of its input.
  supervisor::ChildCommand holder;
  holder.program = "flock";
  holder.args = {(folder / "host.lock").string(), "cat"};
  holder.stdin_mode = supervisor::Stdio::pipe;
  auto held = supervisor::spawn_child(holder);
  ASSERT_TRUE(held);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "host.lock"); }));
  ASSERT_TRUE(test::eventually([&] {
    return test::run_program("flock", {"-n", (folder / "host.lock").string(), "true"}).status == 1;
  }));

  HostProcess host = HostProcess::start(folder);
  const std::string own_pid = std::to_string(host.pid());
  ASSERT_TRUE(test::eventually([&] { return file_text(folder / "host.waiting") == own_pid; }));
  EXPECT_FALSE(fs::exists(folder / "host.json"));

  held->stdin_pipe.reset();
  (void)held->handle->wait();
  ASSERT_TRUE(host.wait_listening());
  EXPECT_FALSE(fs::exists(folder / "host.waiting"));
  EXPECT_EQ(read_discovery(folder)->pid, static_cast<std::uint32_t>(host.pid()));
}

// flock(1) holding the folder's host lock until its command (cat) sees the end of its input.
struct LockHolder {
  supervisor::ChildProcess child;

  explicit LockHolder(const fs::path& folder) {
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    supervisor::ChildCommand holder;
    holder.program = "flock";
    holder.args = {(folder / "host.lock").string(), "cat"};
    holder.stdin_mode = supervisor::Stdio::pipe;
    auto held = supervisor::spawn_child(holder);
    EXPECT_TRUE(held);
    if (held) child = std::move(*held);
    EXPECT_TRUE(test::eventually([&] {
      return test::run_program("flock", {"-n", (folder / "host.lock").string(), "true"}).status == 1;
    }));
  }
  void release() {
    child.stdin_pipe.reset();
    if (child.handle) (void)child.handle->wait();
  }
};

// What holds the host lock while host.json names a host that does not answer.
enum class LockHolderKind { stopped_host, process_without_its_socket, host_of_another_folder };

// A host started while `kind` holds the lock waits for it, then serves.
void start_while_the_lock_is_held_by(LockHolderKind kind) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  std::optional<HostProcess> stopped;
  std::optional<HostProcess> elsewhere;
  std::optional<LockHolder> holder;
  switch (kind) {
    case LockHolderKind::stopped_host:
      stopped = HostProcess::start(folder);
      ASSERT_TRUE(stopped->wait_listening());
      ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);
      break;
    case LockHolderKind::process_without_its_socket:
      holder.emplace(folder);
      ASSERT_TRUE(write_discovery(
          folder, Discovery{(folder / "host.sock").string(), static_cast<std::uint32_t>(holder->child.handle->pid()),
                            program_build_id()}));
      break;
    case LockHolderKind::host_of_another_folder:
      elsewhere = HostProcess::start(dir / "other");
      ASSERT_TRUE(elsewhere->wait_listening());
      holder.emplace(folder);
      ASSERT_TRUE(write_discovery(folder, read_discovery(dir / "other").value()));
      break;
  }

  HostProcess next = HostProcess::start(folder);
  const std::string own_pid = std::to_string(next.pid());
  ASSERT_TRUE(test::eventually([&] { return file_text(folder / "host.waiting") == own_pid; }))
      << fmt::format("{}", fmt::join(next.lines(), "\n"));
  if (stopped) (void)stopped->stop(SIGKILL);
  if (holder) holder->release();

  ASSERT_TRUE(next.wait_listening()) << fmt::format("{}", fmt::join(next.lines(), "\n"));
  for (const auto& line : next.lines()) EXPECT_EQ(line.find("already running"), std::string::npos) << line;
  auto client = test::HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"hello","protocol":1})");
  const auto ready = client->event_of("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["host"]["pid"], next.pid());
  EXPECT_EQ(read_discovery(folder)->pid, static_cast<std::uint32_t>(next.pid()));
}

// A host that holds the lock but does not answer is dying, or is none at all: until it
// has exited, its process id still answers a signal 0 and its socket still takes
// connections. A host started then waits for the lock, as it does while no host is
// published, and serves once it has it; it never says that a host is running.
TEST(HostStart, WaitsForTheLockWhileThePublishedHostDoesNotAnswer) {
  struct Case {
    const char* name;
    LockHolderKind holder;
  };
  const Case cases[] = {
      {"a host that has stopped answering", LockHolderKind::stopped_host},
      {"a live process that is not listening", LockHolderKind::process_without_its_socket},
      {"a live host, but of another folder", LockHolderKind::host_of_another_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_while_the_lock_is_held_by(c.holder);
  }
}

// A host that holds the lock but no longer answers (stopped here with SIGSTOP) serves
// nobody. A host started beside it says at once which process it waits for, and when the
// wait is over (2 s here, through the tests' setting) it fails with what to do about that
// process instead of saying that a host runs. Started with --detach, the same reaches the
// caller, who gets the copy's failure as its own.
TEST(HostStart, AHostBehindOneThatDoesNotAnswerSaysWhatItWaitsForAndGivesUp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"in the foreground", {}},
      {"detached", {"--detach"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "h";
    HostProcess stopped = HostProcess::start(folder);
    ASSERT_TRUE(stopped.wait_listening());
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);

    HostProcess next = HostProcess::start(folder, c.args, {{"VANTREL_HOST_LOCK_WAIT_SECS", "2"}});
    const auto waiting = next.line_with(" holds the host lock");
    ASSERT_TRUE(waiting) << fmt::format("{}", fmt::join(next.lines(), "\n"));
    EXPECT_TRUE(
        waiting->ends_with(fmt::format("] The Vantrel host with pid {} holds the host lock but does not "
                                       "answer; waiting up to 2 seconds for it to answer or end.",
                                       stopped.pid())))
        << *waiting;
    const auto status = next.wait_exit();
    ASSERT_TRUE(status) << "the host waited on";
    EXPECT_EQ(test::exit_code_of(*status), 1);
    next.read_rest();
    ASSERT_FALSE(next.lines().empty());
    EXPECT_EQ(next.lines().back(),
              fmt::format("The Vantrel host with pid {} still holds the host lock and has not answered for 2 "
                          "seconds. End that process (kill -9 {}), then start the host again.",
                          stopped.pid(), stopped.pid()));
    for (const auto& line : next.lines()) EXPECT_EQ(line.find("already running"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(folder / "host.waiting"));
    EXPECT_EQ(read_discovery(folder)->pid, static_cast<std::uint32_t>(stopped.pid()));
  }
}

// The process id of a process that has ended.
pid_t ended_process_id() {
  supervisor::ChildCommand command;
  command.program = "true";
  auto child = supervisor::spawn_child(std::move(command));
  EXPECT_TRUE(child);
  const pid_t pid = child->handle->pid();
  (void)child->handle->wait();
  return pid;
}

TEST(HostStart, TemporariesOfHostsThatDiedWritingAreRemoved) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::vector<fs::path> dead;
  for (int i = 0; i < 3; ++i) {
    dead.push_back(folder / fmt::format(".host.json.{}.tmp", ended_process_id()));
    test::write_file(dead.back(), "{\n  \"endpoint\": ");
  }
  // A host that is still writing keeps its temporary.
  const fs::path live = folder / fmt::format(".host.json.{}.tmp", ::getpid());
  test::write_file(live, "{");

  HostProcess host = HostProcess::start(folder);
  ASSERT_TRUE(host.wait_listening());
  for (const auto& path : dead) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(read_discovery(folder)->pid, static_cast<std::uint32_t>(host.pid()));
}

TEST(HostStart, RefusesBadOptionsAndFoldersItMayNotUse) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directories(dir / "foreign");
  ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  struct Case {
    std::vector<std::string> args;
    fs::path folder;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"host", "--parent", "-5"}, dir / "h", "--parent needs the app's process id.\n"},
      {{"host", "--parent", "4294967296"}, dir / "h", "--parent needs the app's process id.\n"},
      {{"host", "--parent", "+"}, dir / "h", "--parent needs the app's process id.\n"},
      {{"host", "--parent"}, dir / "h", "--parent needs the app's process id.\n"},
      {{"host", "--parent", ""}, dir / "h", "--parent needs the app's process id.\n"},
      {{"host", "--x"}, dir / "h", "host takes --detach and --parent; got --x.\n"},
      {{"host"},
       dir / "link",
       fmt::format("{} is not a folder this user owns, so the Vantrel host will not use it.\n",
                   (dir / "link").string())},
      {{"host"},
       dir / "foreign",
       fmt::format("{} is not a folder this user owns, so the Vantrel host will not use it.\n",
                   (dir / "foreign").string())},
  };
  for (const auto& c : cases) {
    auto run =
        test::run_game_program(c.args, test::ProgramOptions{std::nullopt, {{"VANTREL_HOST_DIR", c.folder.string()}}});
    EXPECT_EQ(run.status, 1) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir / "real" / "host.lock"));
  // Nothing at all is made in a folder the host refuses, not even its crash folder.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_TRUE(fs::is_empty(dir / "foreign"));

  auto no_home = test::run_game_program(
      {"host"},
      test::ProgramOptions{std::nullopt,
                           {{"VANTREL_HOST_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}, {"HOME", ""}}});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, "This computer has no home folder for the Vantrel host.\n");
}

TEST(HostOptions, ReadsDetachAndParent) {
  auto plus = parse_host_options({"--parent", "+42", "--detach", "--parent", "7"});
  ASSERT_TRUE(plus);
  EXPECT_TRUE(plus->detach);
  EXPECT_EQ(plus->parent, 7u);
  EXPECT_EQ(parse_host_options({"--parent", "+42"})->parent, 42u);
  EXPECT_EQ(parse_host_options({"--parent", "4294967295"})->parent, 4294967295u);
  EXPECT_FALSE(parse_host_options({"--parent", "+-4"}));
  EXPECT_FALSE(parse_host_options({"--parent", "4x"}));
  EXPECT_FALSE(parse_host_options({}).value().parent);
}

TEST(HostStart, MakesAnOpenFolderPrivateAndAcceptsAPlusParent) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  HostProcess host = HostProcess::start(folder, {"--parent", "+42"});
  ASSERT_TRUE(host.wait_listening());
  EXPECT_EQ(test::mode_of(folder), 0700u);
}

TEST(HostStart, HomeFolderChoiceDependsOnTheSocketPathLength) {
  test::TempDir dir;
  // HOME + "/.local/state/vantrel-host/host.sock" (36 bytes after HOME).
  constexpr std::size_t kTail = std::string_view("/.local/state/vantrel-host/host.sock").size();
  for (std::size_t socket_length : {107u, 108u}) {
    const std::size_t prefix = dir.path().string().size() + 1;
    ASSERT_LT(prefix + 1 + kTail, socket_length);
    const fs::path home = dir / std::string(socket_length - kTail - prefix, 'x');
    fs::create_directories(home);
    HostProcess host = HostProcess::start(
        home, {}, {{"VANTREL_HOST_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", "relative"}, {"HOME", home.string()}});
    ASSERT_TRUE(host.wait_listening()) << socket_length;
    const fs::path expected = socket_length == 107 ? home / ".local/state/vantrel-host" : home / ".vantrel-host";
    EXPECT_EQ(read_discovery(expected)->pid, static_cast<std::uint32_t>(host.pid())) << socket_length;
    host.stop(SIGTERM);
  }
}

// --detach returns once its copy serves (it has published where), having passed on what
// the copy said until then; beside a host that serves already, the copy's "already
// running" line.
TEST(HostStart, DetachReturnsOnceTheCopyServesAndPassesOnWhatItSaid) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  const test::ProgramOptions options{std::nullopt, {{"VANTREL_HOST_DIR", folder.string()}}};
  auto run = test::run_game_program({"host", "--detach"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::optional<Discovery> record = read_discovery(folder);
  ASSERT_TRUE(record) << "--detach returned before its copy served";
  const auto pid = static_cast<pid_t>(record->pid);
  EXPECT_TRUE(test::process_alive(pid));
  EXPECT_NE(run.err.find(fmt::format(" listening at {} (pid {}).\n", (folder / "host.sock").string(), pid)),
            std::string::npos)
      << run.err;

  auto beside = test::run_game_program({"host", "--detach"}, options);
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(beside.err.ends_with("] A Vantrel host is already running for this user.\n")) << beside.err;
  EXPECT_EQ(read_discovery(folder)->pid, record->pid);

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
}

// The host a script starts with --detach outlives the script: a Ctrl-C (SIGINT) or a
// hang-up (SIGHUP) aimed at the script's process group does not reach it, since it runs
// in a session of its own.
TEST(HostStart, ADetachedHostIsOutOfReachOfItsCallersSignals) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  supervisor::ChildCommand script;
  script.program = "sh";
  script.args = {"-c", R"("$0" host --detach && exec cat)", VANTREL_GAME_EXE};
  script.env_changes = {{"VANTREL_HOST_DIR", folder.string()}, {"VANTREL_SEAL_KEY_FILE", std::nullopt}};
  script.stdin_mode = supervisor::Stdio::pipe;
  script.own_process_group = true;
  auto caller = supervisor::spawn_child(std::move(script));
  ASSERT_TRUE(caller);
  const pid_t group = caller->handle->pid();
  std::optional<Discovery> record;
  ASSERT_TRUE(test::eventually([&] { return (record = read_discovery(folder)).has_value(); }));
  const auto host = static_cast<pid_t>(record->pid);
  EXPECT_EQ(::getsid(host), host);
  EXPECT_NE(::getpgid(host), group);

  for (int signal : {SIGINT, SIGHUP}) EXPECT_EQ(::kill(-group, signal), 0);
  const auto ended = caller->handle->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended)) << "the script got the signal";
  auto client = test::HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"hello","protocol":1})");
  EXPECT_TRUE(client->event_of("ready"));
  EXPECT_TRUE(test::process_alive(host));
  EXPECT_EQ(read_discovery(folder)->pid, record->pid);

  ::kill(host, SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(host); }));
}

TEST(HostStart, ClosesDescriptorsItWasStartedWith) {
  test::TempDir dir;
  const fs::path fifo = dir / "fd7";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The shell opens the pipe as descriptor 7, says so with one byte, and becomes the host.
  supervisor::ChildCommand command;
  command.program = "sh";
  command.args = {"-c", R"(exec 7>"$1"; printf x >&7; exec "$0" host)", VANTREL_GAME_EXE, fifo.string()};
  command.env_changes = {{"VANTREL_HOST_DIR", (dir / "h").string()}, {"VANTREL_SEAL_KEY_FILE", std::nullopt}};
  HostProcess host = HostProcess::start_command(command);
  ASSERT_TRUE(host.wait_listening());

  std::string seen;
  bool ended = false;
  ASSERT_TRUE(test::eventually([&] {
    char buffer[16];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    ended = n == 0 && seen == "x";
    return ended;
  }));
  EXPECT_EQ(seen, "x");
  ::close(reader);
}

// Started as a desktop session starts programs, with 1,024 open files at most, the host
// raises its limit as far as the system lets it, as daemons do, so that its clients and
// peers together can hold far more descriptors than that.
TEST(HostStart, RaisesItsOpenFileLimitAsFarAsTheSystemAllows) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "this machine allows no process more than 1,024 open files";
  test::TempDir dir;
  auto command = HostProcess::command(dir / "h");
  test::limit_open_files(command, 1024);
  HostProcess host = HostProcess::start_command(std::move(command));
  ASSERT_TRUE(host.wait_listening());
  const rlimit files = test::process_limit(host.pid(), RLIMIT_NOFILE);
  EXPECT_EQ(files.rlim_cur, own.rlim_max);
  EXPECT_EQ(files.rlim_max, own.rlim_max);
}

// The tests start hosts inside their own process; the descriptors of that process (its
// other threads' sockets and pipes) are not the host's to close.
TEST(HostStart, AHostStartedInsideAnotherProgramLeavesItsDescriptorsAlone) {
  test::TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto startup = [&] {
    const test::ScopedEnv host_dir("VANTREL_HOST_DIR", (dir / "h").string());
    return start_host(HostOptions{});
  }();
  ASSERT_TRUE(startup && *startup);
  EXPECT_EQ(::write(ends[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(ends[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(ends[0]);
  ::close(ends[1]);
}

// A folder for the host as it makes one: private to this user.
fs::path private_folder(const fs::path& folder) {
  fs::create_directories(folder);
  EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
  return folder;
}

// Each file of the host folder with a pipe in its place: what reads or writes it goes on
// at once, leaving the pipe as it found it; the lock is refused by name.
TEST(HostFolder, APipeAtAFileOfTheFolderHoldsNothingUp) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& folder)> outcome;
    std::string expected;  // "{}": the pipe's path
  };
  const std::vector<Case> cases = {
      {"host.json", [](const fs::path& folder) { return read_discovery(folder) ? "read" : "none"; }, "none"},
      {"host.pid",
       [](const fs::path& folder) {
         write_pid_file(folder);
         remove_pid_file_if_ours(folder);
         return "done";
       },
       "done"},
      {"host.waiting",
       [](const fs::path& folder) {
         write_waiting_file(folder);
         remove_waiting_file_if_ours(folder);
         return newer_host_waiting(folder, 1) ? "waiting" : "none";
       },
       "none"},
      {"host.lock",
       [](const fs::path& folder) {
         auto lock = try_host_lock(folder);
         return lock ? std::string("locked") : lock.error();
       },
       "The host lock could not be opened: {} is not a regular file (a named pipe); move it out of the host folder "
       "and try again."},
      {std::string(kGameFoldersFile),
       [](const fs::path& folder) {
         end_leftovers_of_earlier_host(folder, std::chrono::milliseconds(0));
         return "done";
       },
       "done"},
  };
  for (const auto& c : cases) {
    const fs::path folder = private_folder(dir / c.name);
    test::PlantedFifo fifo(folder / c.name);
    std::string outcome;
    EXPECT_TRUE(fifo.ends_by_itself([&] { outcome = c.outcome(folder); })) << c.name << " waited on the pipe";
    EXPECT_EQ(outcome, fmt::format(fmt::runtime(c.expected), fifo.path().string())) << c.name;
    struct stat status {};
    EXPECT_TRUE(::lstat(fifo.path().c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << c.name;
  }
}

// A game writes its own folder, so it can put a pipe where the host reads its owner record
// as it starts (the folder listed in host.game-folders); the host folder's own files are
// covered the same way. Each start goes on to serve, or refuses at once by name.
TEST(HostStart, APipeAtAFileItReadsAsItStartsDoesNotHoldItUp) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& host_folder, const fs::path& server_folder)> plant;
    std::string refusal;  // "{}": the pipe's path; empty: the host serves
  };
  const std::vector<Case> cases = {
      {"a list of folders in use",
       [](const fs::path& host_folder, const fs::path&) { return host_folder / kGameFoldersFile; }, ""},
      {"the owner record of a folder in use",
       [](const fs::path& host_folder, const fs::path& server_folder) {
         test::write_file(host_folder / kGameFoldersFile, server_folder.string() + std::string(1, '\0'));
         return server_folder / ".vantrel-server-owner";
       },
       ""},
      {"its process id", [](const fs::path& host_folder, const fs::path&) { return host_folder / "host.pid"; }, ""},
      {"its lock", [](const fs::path& host_folder, const fs::path&) { return host_folder / "host.lock"; },
       "The host lock could not be opened: {} is not a regular file (a named pipe); move it out of the host folder "
       "and try again."},
  };
  for (const auto& c : cases) {
    const fs::path host_folder = private_folder(dir / c.name / "h");
    const fs::path server_folder = dir / c.name / "server";
    fs::create_directories(server_folder);
    test::PlantedFifo fifo(c.plant(host_folder, server_folder));
    HostProcess host = HostProcess::start(host_folder);
    if (!c.refusal.empty()) {
      const auto status = host.wait_exit();
      ASSERT_TRUE(status) << c.name << ": the host waited on the pipe";
      EXPECT_EQ(test::exit_code_of(*status), 1) << c.name;
      host.read_rest();
      EXPECT_EQ(host.lines(), std::vector<std::string>{fmt::format(fmt::runtime(c.refusal), fifo.path().string())})
          << c.name;
      continue;
    }
    ASSERT_TRUE(host.wait_listening()) << c.name << ": the host waited on the pipe";
    auto client = test::HostClient::connect(host_folder / "host.sock");
    ASSERT_TRUE(client) << c.name;
    EXPECT_TRUE(client->status()) << c.name;
    EXPECT_EQ(test::exit_code_of(host.stop(SIGTERM)), 0) << c.name;
  }
}

// The host's own records with a link in their place that leads to a file elsewhere, from
// its start to its exit: host.json is written beside its name and renamed into place, so
// the link is replaced; host.pid is written only where no link stands. Either way the file
// the link leads to is left as it was.
TEST(HostStart, WritesNothingThroughALinkInItsFolder) {
  struct Case {
    std::string name;
    bool replaced;  // the link gives way to the host's record
  };
  for (const Case& c : {Case{"host.pid", false}, Case{"host.json", true}}) {
    test::TempDir dir;
    const fs::path folder = private_folder(dir / "h");
    test::OutsideFile outside(dir / "outside");
    fs::create_symlink(outside.path(), folder / c.name);
    HostProcess host = HostProcess::start(folder);
    ASSERT_TRUE(host.wait_listening()) << c.name << ": " << fmt::format("{}", fmt::join(host.lines(), "\n"));
    auto client = test::HostClient::connect(folder / "host.sock");
    ASSERT_TRUE(client) << c.name;
    EXPECT_TRUE(client->status()) << c.name;
    EXPECT_EQ(fs::is_symlink(folder / c.name), !c.replaced) << c.name;
    if (c.replaced) {
      EXPECT_NE(file_text(folder / c.name).find(std::to_string(host.pid())), std::string::npos) << c.name;
    }
    EXPECT_TRUE(outside.unchanged()) << c.name;
    EXPECT_EQ(test::exit_code_of(host.stop(SIGTERM)), 0) << c.name;
    EXPECT_TRUE(outside.unchanged()) << c.name;
  }
}

// Anything but a regular file at the host's lock, and a folder where it publishes
// host.json: the host ends at once with a sentence that names it and says what to do,
// and leaves it as it was. The lock is never replaced (another host may hold it), so a
// link there is refused, not followed.
TEST(HostStart, AnythingButAFileAtItsLockOrAFolderAtItsRecordIsNamed) {
  struct Case {
    std::string name;
    test::Planted kind;
    std::string refusal;  // "{0}": the path, "{1}": what is there
  };
  std::vector<Case> cases;
  for (test::Planted kind : test::every_planted_kind()) {
    cases.push_back({"host.lock", kind,
                     "The host lock could not be opened: {0} is not a regular file ({1}); move it out of the host "
                     "folder and try again."});
  }
  cases.push_back({"host.json", test::Planted::folder,
                   "The host could not record where it listens: {0} is not a regular file ({1}); move it out of "
                   "the host folder and try again."});
  for (const auto& c : cases) {
    const std::string row = c.name + " " + test::planted_words(c.kind);
    test::TempDir dir;
    const fs::path folder = private_folder(dir / "h");
    test::OutsideFile outside(dir / "outside");
    test::plant(c.kind, folder / c.name, outside.path());
    HostProcess host = HostProcess::start(folder);
    const auto status = host.wait_exit();
    ASSERT_TRUE(status) << row << ": the host went on";
    EXPECT_EQ(test::exit_code_of(*status), 1) << row;
    host.read_rest();
    const std::string expected =
        fmt::format(fmt::runtime(c.refusal), (folder / c.name).string(), test::planted_words(c.kind));
    ASSERT_FALSE(host.lines().empty()) << row;
    EXPECT_EQ(host.lines().back(), expected) << row;
    EXPECT_TRUE(test::still_planted(c.kind, folder / c.name)) << row;
    EXPECT_TRUE(outside.unchanged()) << row;
  }
}

// The host folder's records as their writers see them, with a link in their place to a
// file elsewhere: the records renamed into place replace the link; the process id files,
// written in place, leave it as it is. None writes through it.
TEST(HostFolder, ItsWritersNeverWriteThroughALink) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> write;
    std::string expected;  // the record written; empty: the link is left
  };
  const fs::path server_folder = "/srv/games/one";
  std::map<std::string, ServerRecord> servers;
  servers["one"].game_folder = server_folder;
  const Discovery published{"/run/h/host.sock", 42, "0123456789ab"};
  const std::vector<Case> cases = {
      {"host.pid", [](const fs::path& folder) { write_pid_file(folder); }, ""},
      {"host.waiting", [](const fs::path& folder) { write_waiting_file(folder); }, ""},
      {"host.json", [&](const fs::path& folder) { EXPECT_TRUE(write_discovery(folder, published)); },
       discovery_text(published)},
      {std::string(kGameFoldersFile), [&](const fs::path& folder) { record_game_folders(folder, servers); },
       server_folder.string() + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = private_folder(dir / "h");
    test::OutsideFile outside(dir / "outside");
    fs::create_symlink(outside.path(), folder / c.name);
    c.write(folder);
    if (c.expected.empty()) {
      EXPECT_TRUE(fs::is_symlink(folder / c.name)) << c.name;
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / c.name))) << c.name;
      EXPECT_EQ(file_text(folder / c.name), c.expected) << c.name;
    }
    EXPECT_TRUE(outside.unchanged()) << c.name;
  }
}

// And as their readers see them: a link leading to a well-formed record elsewhere is no
// record. The host takes no host for published, no other host for waiting, removes no
// process id file that is not its own, and ends nothing in the folders a list elsewhere
// names.
TEST(HostFolder, ALinkAtARecordIsNeverFollowedByItsReaders) {
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& folder, const fs::path& server_folder)> outside_text;
    std::function<std::string(const fs::path& folder, const fs::path& server_folder)> outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"host.json",
       [](const fs::path& folder, const fs::path&) {
         return discovery_text(Discovery{(folder / "host.sock").string(), 42, "0123456789ab"});
       },
       [](const fs::path& folder, const fs::path&) { return read_discovery(folder) ? "published" : "none"; }, "none"},
      // This test's own live process, as a newer host that waits.
      {"host.waiting", [&](const fs::path&, const fs::path&) { return own_pid; },
       [](const fs::path& folder, const fs::path&) { return newer_host_waiting(folder, 1) ? "waiting" : "none"; },
       "none"},
      {"host.pid", [&](const fs::path&, const fs::path&) { return own_pid; },
       [](const fs::path& folder, const fs::path&) {
         remove_pid_file_if_ours(folder);
         return fs::is_symlink(folder / "host.pid") ? "kept" : "removed";
       },
       "kept"},
      // A list naming a server folder whose record a start would act on: the record of a
      // run long over, whose tree no process carries.
      {std::string(kGameFoldersFile),
       [](const fs::path&, const fs::path& server_folder) {
         auto claim = runner::claim_server_folder(server_folder);
         EXPECT_TRUE(claim);
         EXPECT_TRUE(runner::record_game_owner(*claim, supervisor::next_game_ownership_name()));
         return server_folder.string() + std::string(1, '\0');
       },
       [](const fs::path& folder, const fs::path& server_folder) {
         end_leftovers_of_earlier_host(folder, std::chrono::milliseconds(0));
         return fs::exists(server_folder / runner::kServerOwnerRecordFile) ? "left" : "ended";
       },
       "left"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = private_folder(dir / "h");
    const fs::path server_folder = dir / "server";
    test::OutsideFile outside(dir / "outside", c.outside_text(folder, server_folder));
    fs::create_symlink(outside.path(), folder / c.name);
    EXPECT_EQ(c.outcome(folder, server_folder), c.expected) << c.name;
    EXPECT_TRUE(outside.unchanged()) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::game::host
