#include "game/runner/folder/runtime_lock.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "supervisor/children/command.hpp"
#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

core::descriptor::GameDescriptor game(const char* id) {
  core::descriptor::GameDescriptor descriptor;
  descriptor.id = id;
  return descriptor;
}

const RunnerError kInUse{RunnerErrorCode::busy, "This runtime is in use."};

TEST(LockGameRuntime, ASecondStartOfTheSameGameIsBusy) {
  TempDir root;
  auto first = lock_game_runtime(root.path(), game("terraria"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(root / ".vantrel-runtime-terraria.lock"));

  auto second = lock_game_runtime(root.path(), game("terraria"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kInUse);

  auto other_game = lock_game_runtime(root.path(), game("valheim"));
  EXPECT_TRUE(other_game.has_value()) << "each game has a lock of its own";

  first = std::unexpected(RunnerError{});  // releases the lock
  EXPECT_TRUE(lock_game_runtime(root.path(), game("terraria")).has_value()) << "free again once released";
}

TEST(LockGameRuntime, AnotherProcessHoldingTheLockMakesTheStartBusy) {
  TempDir root;
  fs::path lock_file = root / ".vantrel-runtime-terraria.lock";
  // The system's flock program holds the lock while its child prints and sleeps.
  supervisor::ChildCommand holder;
  holder.program = "flock";
  holder.args = {"-n", lock_file.string(), "sh", "-c", "echo held; exec sleep 60"};
  holder.stdout_mode = supervisor::Stdio::pipe;
  holder.own_process_group = true;
  auto child = supervisor::spawn_child(std::move(holder));
  ASSERT_TRUE(child.has_value());
  test::LineReader out(child->stdout_pipe.get());
  ASSERT_EQ(out.next(), "held");

  EXPECT_EQ(lock_game_runtime(root.path(), game("terraria")), std::unexpected(kInUse));

  child->handle->with_live_pid([](pid_t pid) { return ::kill(-pid, SIGKILL); });  // flock and its sleep
  (void)child->handle->wait();
  EXPECT_TRUE(test::eventually([&] { return lock_game_runtime(root.path(), game("terraria")).has_value(); }));
}

TEST(LockGameRuntime, TheLockFileIsPlacedByTheGameFileRules) {
  TempDir root;
  fs::create_symlink(root / "elsewhere.lock", root / ".vantrel-runtime-terraria.lock");
  EXPECT_EQ(lock_game_runtime(root.path(), game("terraria")),
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                        "A game file cannot be written through a symbolic link."}));
  EXPECT_FALSE(fs::exists(root / "elsewhere.lock"));
  EXPECT_EQ(
      lock_game_runtime(root.path(), game("a/../../b")),
      std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid, "A game file would leave its server folder."}));
}

}  // namespace
}  // namespace vantrel::game::runner
