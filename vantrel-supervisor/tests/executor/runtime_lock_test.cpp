#include "supervisor/executor/runtime_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "supervisor/children/command.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

// flock(1) takes the same kind of lock, without waiting.
bool other_process_can_lock(const std::filesystem::path& path) {
  ChildCommand command;
  command.program = "flock";
  command.args = {"--nonblock", "--exclusive", path.string(), "true"};
  auto output = capture_output(std::move(command));
  EXPECT_TRUE(output.has_value());
  return output && WIFEXITED(output->wait_status) && WEXITSTATUS(output->wait_status) == 0;
}

TEST(RuntimeLock, OneHolderAtATime) {
  test::TempDir folder;
  const auto path = folder / ".vantrel-runtime-game.lock";
  {
    auto first = lock_runtime(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(lock_runtime(path).error(), "This runtime is in use.") << "even within one process";

    // Another process is refused too.
    EXPECT_EQ(other_process_can_lock(path), false);
  }
  EXPECT_TRUE(other_process_can_lock(path)) << "closing the file lets the lock go";
  EXPECT_TRUE(lock_runtime(path).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(RuntimeLock, RefusesLinksAndUnopenablePaths) {
  test::TempDir folder;
  test::write_file(folder / "target", "");
  std::filesystem::create_symlink(folder / "target", folder / "link.lock");
  EXPECT_EQ(lock_runtime(folder / "link.lock").error(), "The runtime lock cannot be a link.");
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling.lock");
  EXPECT_EQ(lock_runtime(folder / "dangling.lock").error(), "The runtime lock cannot be a link.");
  EXPECT_EQ(lock_runtime(folder / "missing" / "x.lock").error(),
            "This runtime is in use or its lock cannot be opened.");
}

// The server folder's lock is one of these, in a folder the game writes.
TEST(RuntimeLock, APipeInTheLocksPlaceIsRefusedByName) {
  test::TempDir folder;
  test::PlantedFifo fifo(folder / ".vantrel-server.lock");
  std::expected<RuntimeLock, std::string> lock;
  EXPECT_TRUE(fifo.ends_by_itself([&] { lock = lock_runtime(fifo.path()); }));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "The runtime lock " + fifo.path().string() + " is not a regular file.");
}

}  // namespace
}  // namespace vantrel::supervisor
