#include "game/runner/folder/server_folder_claim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/owned_fixture.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;

// A sleeping process that carries `owner` as its ownership marker, as a game server a
// killed run left behind would; killed when the test is done with it.
class MarkedProcess {
 public:
  explicit MarkedProcess(const std::string& owner) {
    supervisor::ChildCommand command;
    command.program = test::test_program("fixture_game_server");
    command.args = {"--ready-line", "ready"};
    command.env_changes[std::string(supervisor::game_owner_variable)] = owner;
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_ = std::move(*child);
    test::LineReader out(child_.stdout_pipe.get());
    EXPECT_EQ(out.next(), "ready");
  }
  MarkedProcess(const MarkedProcess&) = delete;
  MarkedProcess& operator=(const MarkedProcess&) = delete;
  ~MarkedProcess() {
    if (!child_.handle) return;
    (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child_.handle->wait();
  }

  [[nodiscard]] bool running() {
    auto status = child_.handle->try_wait();
    return status && !status->has_value();
  }

 private:
  supervisor::ChildProcess child_;
};

ServerFolderClaim claimed(const fs::path& folder) {
  auto claim = claim_server_folder(folder);
  EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error().message);
  return std::move(*claim);
}

std::string record_text(const fs::path& folder) { return test::read_file(folder / kServerOwnerRecordFile); }

// A process that runs until the object goes (cat, until its input ends), standing in for
// the worker or standalone run that wrote a record.
class RunningProcess {
 public:
  RunningProcess() {
    supervisor::ChildCommand command;
    command.program = "cat";
    command.stdin_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess() { end(); }

  [[nodiscard]] RunProcess identity() const {
    return run_process_of(static_cast<std::uint32_t>(child_.handle->pid())).value();
  }
  void end() {
    child_.stdin_pipe.reset();
    if (child_.handle) (void)child_.handle->wait();
  }

 private:
  supervisor::ChildProcess child_;
};

// Who wrote a record, as a case of a test names it.
enum class Writer {
  live_process,        // another process, still running
  ended_process,       // another process, since exited
  reused_id,           // a running process has the writer's id, but started later
  this_process,        // an earlier run of this process
  none_earlier_build,  // a record of an earlier build, without its writer
};

// Writes the folder's record of `owner` as `writer` would have, and returns the writer
// it names; `live` is the process that stands in for a writer that runs.
std::optional<RunProcess> write_record_by(const ServerFolderClaim& claim, const std::string& owner, Writer writer,
                                          const RunningProcess& live) {
  ServerOwnerRecord record{.owner = owner,
                           .device = claim.device,
                           .inode = claim.inode,
                           .pid = std::nullopt,
                           .start = std::nullopt,
                           .game = std::nullopt,
                           .game_start = std::nullopt};
  std::optional<RunProcess> by;
  switch (writer) {
    case Writer::live_process: by = live.identity(); break;
    case Writer::ended_process: {
      RunningProcess gone;
      by = gone.identity();
      gone.end();
      break;
    }
    case Writer::reused_id:
      by = live.identity();
      by->start -= 1;
      break;
    case Writer::this_process: by = this_run_process(); break;
    case Writer::none_earlier_build: break;
  }
  if (by) {
    record.pid = by->pid;
    record.start = by->start;
  }
  test::write_file(claim.folder / kServerOwnerRecordFile, write_owner_record_text(record));
  return by;
}

TEST(ServerFolderClaim, TheOwnerRecordNamesTheTreeAndItsFolder) {
  const ServerOwnerRecord record{.owner = "Global\\VantrelSave-1-2-3",
                                 .device = 2049,
                                 .inode = 131074,
                                 .pid = 4242,
                                 .start = 987654,
                                 .game = 4250,
                                 .game_start = 987660};
  const std::string text = write_owner_record_text(record);
  EXPECT_EQ(text, R"({"owner":"Global\\VantrelSave-1-2-3","device":2049,"inode":131074,"pid":4242,"start":987654,)"
                  R"("game":4250,"gameStart":987660})");
  EXPECT_EQ(read_owner_record_text(text), record);
  // Records of the builds before, which did not name the game, or its writer either, still
  // read.
  ServerOwnerRecord before_the_game = record;
  before_the_game.game = std::nullopt;
  before_the_game.game_start = std::nullopt;
  EXPECT_EQ(read_owner_record_text(
                R"({"owner":"Global\\VantrelSave-1-2-3","device":2049,"inode":131074,"pid":4242,"start":987654})"),
            before_the_game);
  const ServerOwnerRecord earlier{.owner = "VantrelGame-1-2-3",
                                  .device = 2049,
                                  .inode = 131074,
                                  .pid = std::nullopt,
                                  .start = std::nullopt,
                                  .game = std::nullopt,
                                  .game_start = std::nullopt};
  EXPECT_EQ(read_owner_record_text(R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074})"), earlier);
  // What still earlier builds wrote, and what no build wrote: none names a folder and a
  // writer.
  for (const char* other : {"VantrelGame-1-2-3", R"("VantrelGame-1-2-3")", R"(["VantrelGame-1-2-3",2049,131074])",
                            R"({"owner":"VantrelGame-1-2-3","device":2049})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074,"pid":4242})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074,"start":987654})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074,"game":4250})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074,"gameStart":987660})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074} x)", ""}) {
    EXPECT_EQ(read_owner_record_text(other), std::nullopt) << other;
  }
}

// A game writes its own server folder, so it can put a pipe where a start, or the host after
// a worker has ended, reads the owner record or takes the folder's lock: neither waits on
// it. A pipe at the record counts as no record and is replaced by the run's own; the lock
// is refused by its name.
TEST(ServerFolderClaim, APipeAtTheOwnerRecordOrTheLockHoldsNothingUp) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& folder)> outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kServerOwnerRecordFile.data(),
       [](const fs::path& folder) {
         ServerFolderClaim claim = claimed(folder);
         if (!end_abandoned_game(claim)) return "not ended";
         if (!record_game_owner(claim, supervisor::next_game_ownership_name())) return "not recorded";
         return read_owner_record_text(record_text(folder)) ? "recorded" : "not readable";
       },
       "recorded"},
      {kServerOwnerRecordFile.data(),
       [](const fs::path& folder) {
         return end_game_left_in(folder, std::chrono::milliseconds(0), std::nullopt) ? "done" : "refused";
       },
       "done"},
      {kServerFolderLockFile.data(),
       [](const fs::path& folder) {
         auto claim = claim_server_folder(folder);
         return claim ? "claimed" : claim.error().message;
       },
       "{} is not a regular file (a named pipe); move it out of the server folder and try again."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "server";
    fs::create_directories(folder);
    test::PlantedFifo fifo(folder / c.name);
    std::string outcome;
    EXPECT_TRUE(fifo.ends_by_itself([&] { outcome = c.outcome(folder); })) << c.name << " waited on the pipe";
    EXPECT_EQ(outcome, fmt::format(fmt::runtime(c.expected), fifo.path().string())) << c.name;
  }
}

// Whatever stands at the lock's name but a regular file is no other run's: the claim is
// refused by a sentence that names it, and it is left as it was (a lock file is never
// replaced, since a run may hold it). A folder at the owner record's name, which the run's
// record could not be renamed over, refuses the start the same way.
TEST(ServerFolderClaim, AnythingButAFileAtTheLockOrAFolderAtTheRecordIsNamed) {
  struct Case {
    std::string name;
    test::Planted kind;
  };
  std::vector<Case> cases;
  for (test::Planted kind : test::every_planted_kind()) cases.push_back({std::string(kServerFolderLockFile), kind});
  cases.push_back({std::string(kServerOwnerRecordFile), test::Planted::folder});
  for (const auto& c : cases) {
    const std::string row = c.name + " " + test::planted_words(c.kind);
    test::TempDir dir;
    const fs::path folder = dir / "server";
    fs::create_directories(folder);
    test::OutsideFile outside(dir / "outside");
    const fs::path planted = folder / c.name;
    test::plant(c.kind, planted, outside.path());
    std::optional<RunnerError> refusal;
    EXPECT_TRUE(test::ends_without_waiting_on(planted, [&] {
      auto claim = claim_server_folder(folder);
      if (!claim) {
        refusal = claim.error();
      } else if (auto ended = end_abandoned_game(*claim); !ended) {
        refusal = ended.error();
      }
    })) << row;
    ASSERT_TRUE(refusal) << row;
    EXPECT_EQ(refusal->code, RunnerErrorCode::spawn_failed) << row;
    EXPECT_EQ(refusal->message, planted.string() + " is not a regular file (" + test::planted_words(c.kind) +
                                    "); move it out of the server folder and try again.")
        << row;
    EXPECT_TRUE(test::still_planted(c.kind, planted)) << row;
    EXPECT_TRUE(outside.unchanged()) << row;
  }
}

// A link at the owner record's name, leading to a record of this very folder that names a
// game still running: neither a start nor the host's tidy-up after a worker follows it, so
// the game is not ended on its word, and the run's own record replaces the link while the
// file it leads to stays as it was.
TEST(ServerFolderClaim, ALinkAtTheOwnerRecordIsNeitherFollowedNorWrittenThrough) {
  test::TempDir dir;
  const fs::path folder = dir / "server";
  fs::create_directories(folder);
  const std::string owner = supervisor::next_game_ownership_name();
  MarkedProcess game(owner);
  std::string forged;
  {
    ServerFolderClaim claim = claimed(folder);
    RunningProcess live;
    (void)write_record_by(claim, owner, Writer::ended_process, live);
    forged = record_text(folder);
    fs::remove(folder / kServerOwnerRecordFile);
  }
  test::OutsideFile outside(dir / "outside", forged);
  fs::create_symlink(outside.path(), folder / kServerOwnerRecordFile);

  EXPECT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), std::nullopt));
  EXPECT_TRUE(game.running()) << "the host's tidy-up followed the link";
  ServerFolderClaim claim = claimed(folder);
  EXPECT_TRUE(end_abandoned_game(claim));
  EXPECT_TRUE(game.running()) << "the start followed the link";
  ASSERT_TRUE(record_game_owner(claim, supervisor::next_game_ownership_name()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / kServerOwnerRecordFile)));
  EXPECT_TRUE(read_owner_record_text(record_text(folder)));
  EXPECT_TRUE(outside.unchanged());
}

// The record of a start ends the tree it names only in the folder it was written for. A
// copy of a running server's folder brings the record along; a start in the copy must
// leave the original's server running, and so must a record of an earlier build, which
// cannot tell where it was written.
TEST(ServerFolderClaim, EndsOnlyATreeRecordedForThisVeryFolder) {
  enum class Kind { written_here, came_with_a_copy, bare_name_of_an_earlier_build };
  struct Case {
    const char* name;
    Kind kind;
    bool ended;
  };
  const Case cases[] = {
      {"written here", Kind::written_here, true},
      {"came with a copy", Kind::came_with_a_copy, false},
      {"bare name of an earlier build", Kind::bare_name_of_an_earlier_build, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string owner = supervisor::next_game_ownership_name();
    MarkedProcess game(owner);
    fs::path folder = dir / "server";
    {
      ServerFolderClaim original = claimed(folder);
      if (c.kind == Kind::bare_name_of_an_earlier_build) {
        test::write_file(folder / kServerOwnerRecordFile, owner);
      } else {
        ASSERT_TRUE(record_game_owner(original, owner).has_value());
      }
    }
    if (c.kind == Kind::came_with_a_copy) {
      const auto copy = test::run_program("cp", {"-a", folder.string(), (dir / "copy").string()});
      ASSERT_EQ(copy.status, 0) << copy.err;
      ASSERT_EQ(record_text(dir / "copy"), record_text(folder));
      folder = dir / "copy";
    }

    ServerFolderClaim claim = claimed(folder);
    ASSERT_TRUE(end_abandoned_game(claim).has_value());
    auto left = supervisor::find_owned_processes(owner);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->empty(), c.ended);
    // No process carries the name any more; it may still be on its way out.
    if (c.ended) {
      EXPECT_TRUE(test::eventually([&] { return !game.running(); }));
    } else {
      EXPECT_TRUE(game.running());
    }
    // Whatever it was, the record is gone, so the run can write its own.
    EXPECT_FALSE(fs::exists(folder / kServerOwnerRecordFile));
    if (c.kind == Kind::came_with_a_copy) {
      EXPECT_TRUE(fs::exists(dir / "server" / kServerOwnerRecordFile));
    }
  }
}

// What the host does once a worker has been collected: the folder's record is acted on
// only while no run holds the folder, and a folder without a record is not touched.
TEST(ServerFolderClaim, AGameLeftInAFolderIsEndedOnlyWhileNoRunHoldsIt) {
  test::TempDir dir;
  const fs::path folder = dir / "server";
  fs::create_directories(folder);
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), this_run_process()).has_value());
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_TRUE(end_game_left_in(dir / "missing", std::chrono::milliseconds(0), this_run_process()).has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));

  const std::string owner = supervisor::next_game_ownership_name();
  MarkedProcess game(owner);
  std::optional<ServerFolderClaim> live = claimed(folder);
  ASSERT_TRUE(record_game_owner(*live, owner).has_value());
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), this_run_process()).has_value());
  EXPECT_TRUE(game.running()) << "the run holding the folder still runs it";
  EXPECT_TRUE(fs::exists(folder / kServerOwnerRecordFile));

  live.reset();
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), this_run_process()).has_value());
  EXPECT_TRUE(supervisor::find_owned_processes(owner).value().empty());
  EXPECT_TRUE(test::eventually([&] { return !game.running(); }));
  EXPECT_FALSE(fs::exists(folder / kServerOwnerRecordFile));
}

// The lock file can be deleted under a running server (a tidy-up, rsync --delete), and
// the next run then takes a fresh one. Holding the lock shows nothing, then: the tree a
// record names is ended only once the run that wrote it has gone, and a start that finds
// that run still there is refused as busy, leaving its server and its record alone.
TEST(ServerFolderClaim, ARecordedTreeIsEndedOnlyOnceItsWriterHasGone) {
  struct Case {
    const char* name;
    Writer writer;
    bool ended;
  };
  const Case cases[] = {
      {"writer still runs", Writer::live_process, false},
      {"writer has exited", Writer::ended_process, true},
      {"writer's id given to a later process", Writer::reused_id, true},
      {"an earlier run of this process", Writer::this_process, true},
      {"a record of an earlier build", Writer::none_earlier_build, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "server";
    const std::string owner = supervisor::next_game_ownership_name();
    MarkedProcess game(owner);
    RunningProcess live;
    ServerFolderClaim claim = claimed(folder);
    write_record_by(claim, owner, c.writer, live);
    const std::string written = record_text(folder);

    const auto ended = end_abandoned_game(claim);
    if (c.ended) {
      ASSERT_TRUE(ended.has_value()) << ended.error().message;
      EXPECT_TRUE(supervisor::find_owned_processes(owner).value().empty());
      EXPECT_FALSE(fs::exists(folder / kServerOwnerRecordFile));
    } else {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error(), (RunnerError{RunnerErrorCode::busy,
                                            "Another server run is using this server folder, or its lock cannot be "
                                            "taken. Stop the other run, then try again."}));
      EXPECT_TRUE(game.running());
      EXPECT_EQ(record_text(folder), written);
    }
  }
}

// The host's cleanup once a worker has been collected acts only on what that worker
// wrote: a worker whose start was refused wrote nothing, and the record in its folder is
// another run's. The next host's cleanup after a host was killed acts on a record whose
// writer has gone, and leaves one whose writer still runs.
TEST(ServerFolderClaim, ACleanupAfterARunEndsOnlyWhatThatRunLeft) {
  enum class Collected { the_writer, another_worker, the_live_process };
  struct Case {
    const char* name;
    Writer writer;
    Collected collected;
    bool ended;
  };
  const Case cases[] = {
      {"after the worker that wrote it", Writer::ended_process, Collected::the_writer, true},
      {"after a worker that wrote nothing", Writer::live_process, Collected::another_worker, false},
      {"after a worker, a record of an earlier build", Writer::none_earlier_build, Collected::another_worker, false},
      {"after a worker given the writer's id later", Writer::reused_id, Collected::the_live_process, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "server";
    const std::string owner = supervisor::next_game_ownership_name();
    MarkedProcess game(owner);
    RunningProcess live;
    RunningProcess other;
    const std::optional<RunProcess> writer = write_record_by(claimed(folder), owner, c.writer, live);
    const RunProcess collected = c.collected == Collected::the_writer       ? writer.value()
                                 : c.collected == Collected::another_worker ? other.identity()
                                                                            : live.identity();

    ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), collected).has_value());
    EXPECT_EQ(supervisor::find_owned_processes(owner).value().empty(), c.ended);
    EXPECT_EQ(fs::exists(folder / kServerOwnerRecordFile), !c.ended);
  }

  for (const Writer writer : {Writer::live_process, Writer::ended_process}) {
    const bool ended = writer == Writer::ended_process;
    SCOPED_TRACE(ended ? "after a host, a writer that has gone" : "after a host, a writer that still runs");
    test::TempDir dir;
    const fs::path folder = dir / "server";
    const std::string owner = supervisor::next_game_ownership_name();
    MarkedProcess game(owner);
    RunningProcess live;
    write_record_by(claimed(folder), owner, writer, live);

    ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0), std::nullopt).has_value());
    EXPECT_EQ(supervisor::find_owned_processes(owner).value().empty(), ended);
    EXPECT_EQ(fs::exists(folder / kServerOwnerRecordFile), !ended);
  }
}

// A run killed outright takes its game along (the game's parent-death signal), and the
// kernel frees the game's memory before it closes its sockets: meanwhile the game shows no
// environment, so no ownership name, but still holds its port. The record names the game
// once it has started, and the next start waits for what of the game's process group is
// still on its way out before it goes on.
TEST(ServerFolderClaim, ANextStartWaitsForTheRecordedGameStillOnItsWayOut) {
  test::TempDir dir;
  const fs::path folder = dir / "server";
  const std::string owner = supervisor::next_game_ownership_name();
  const std::uint16_t port = test::free_loopback_port();
  auto fixture = test::start_owned_fixture(std::make_shared<supervisor::GameJob>(owner),
                                           {"--heap", "512", "--tcp", std::to_string(port)});
  const auto game = static_cast<pid_t>(fixture.process.pid);
  {
    ServerFolderClaim run = claimed(folder);
    ASSERT_TRUE(record_game_owner(run, owner).has_value());
    record_game_started(run, owner, static_cast<std::uint32_t>(game));
  }
  const auto record = read_owner_record_text(record_text(folder));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->game, static_cast<std::uint32_t>(game));
  EXPECT_EQ(record->game_start, run_process_of(static_cast<std::uint32_t>(game)).value().start);
  ASSERT_FALSE(test::tcp_port_takes_listener(port));

  ASSERT_EQ(::kill(game, SIGKILL), 0);
  // Looked at without pause, so that the start comes while the memory is still being freed.
  const std::string environ = "/proc/" + std::to_string(game) + "/environ";
  const auto guard = std::chrono::steady_clock::now() + test::long_wait;
  while (!supervisor::read_whole_file(environ).value_or("").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the game kept its environment";
  }

  ServerFolderClaim next = claimed(folder);
  ASSERT_TRUE(end_abandoned_game(next).has_value());
  EXPECT_TRUE(test::tcp_port_takes_listener(port)) << "the game's port is still held";
  (void)test::ended_within(fixture.process);
}

}  // namespace
}  // namespace vantrel::game::runner
