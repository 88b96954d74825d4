#include "game/runner/server_folder_claim.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "supervisor/child_command.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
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

TEST(ServerFolderClaim, TheOwnerRecordNamesTheTreeAndItsFolder) {
  const ServerOwnerRecord record{.owner = "Global\\VantrelSave-1-2-3", .device = 2049, .inode = 131074};
  const std::string text = write_owner_record_text(record);
  EXPECT_EQ(text, R"({"owner":"Global\\VantrelSave-1-2-3","device":2049,"inode":131074})");
  EXPECT_EQ(read_owner_record_text(text), record);
  // What earlier builds wrote, and what no build wrote: neither names a folder.
  for (const char* other : {"VantrelGame-1-2-3", R"("VantrelGame-1-2-3")", R"(["VantrelGame-1-2-3",2049,131074])",
                            R"({"owner":"VantrelGame-1-2-3","device":2049})",
                            R"({"owner":"VantrelGame-1-2-3","device":2049,"inode":131074} x)", ""}) {
    EXPECT_EQ(read_owner_record_text(other), std::nullopt) << other;
  }
}

// A game writes its own server folder, so it can put a pipe where a start, or the host after
// a worker has ended, reads the owner record or takes the folder's lock: neither waits on
// it. A pipe at the record counts as no record and is replaced by the run's own; the lock
// is refused.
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
         return end_game_left_in(folder, std::chrono::milliseconds(0)) ? "done" : "refused";
       },
       "done"},
      {kServerFolderLockFile.data(),
       [](const fs::path& folder) {
         auto claim = claim_server_folder(folder);
         return claim ? "claimed" : claim.error().message;
       },
       "Another server run is using this server folder, or its lock cannot be taken. Stop the other run, then try "
       "again."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "server";
    fs::create_directories(folder);
    test::PlantedFifo fifo(folder / c.name);
    std::string outcome;
    EXPECT_TRUE(fifo.ends_by_itself([&] { outcome = c.outcome(folder); })) << c.name << " waited on the pipe";
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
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
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_TRUE(end_game_left_in(dir / "missing", std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));

  const std::string owner = supervisor::next_game_ownership_name();
  MarkedProcess game(owner);
  std::optional<ServerFolderClaim> live = claimed(folder);
  ASSERT_TRUE(record_game_owner(*live, owner).has_value());
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(game.running()) << "the run holding the folder still runs it";
  EXPECT_TRUE(fs::exists(folder / kServerOwnerRecordFile));

  live.reset();
  ASSERT_TRUE(end_game_left_in(folder, std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(supervisor::find_owned_processes(owner).value().empty());
  EXPECT_TRUE(test::eventually([&] { return !game.running(); }));
  EXPECT_FALSE(fs::exists(folder / kServerOwnerRecordFile));
}

}  // namespace
}  // namespace vantrel::game::runner
