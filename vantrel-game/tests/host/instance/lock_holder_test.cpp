#include "game/host/instance/lock_holder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "supervisor/children/command.hpp"
#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

TEST(HostLockHolder, ReadsTheHolderOfTheFilesFlockFromTheKernelsTable) {
  const dev_t device = makedev(0xfe, 0x01);
  const std::string file = "fe:01:4242";
  struct Case {
    const char* name;
    std::string table;
    std::optional<pid_t> holder;
  };
  const Case cases[] = {
      {"the flock of the file", "1: FLOCK  ADVISORY  WRITE 123 " + file + " 0 EOF\n", 123},
      {"the last line, without a line feed",
       "1: POSIX  ADVISORY  WRITE 9 fe:01:7 0 EOF\n2: FLOCK  ADVISORY  WRITE 77 " + file + " 0 EOF", 77},
      {"a process still waiting for it is no holder",
       "1: FLOCK  ADVISORY  WRITE 123 " + file + " 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 456 " + file + " 0 EOF\n", 123},
      {"only a waiter", " 1: -> FLOCK  ADVISORY  WRITE 456 " + file + " 0 EOF\n", std::nullopt},
      {"a record lock on it is no flock", "1: POSIX  ADVISORY  WRITE 123 " + file + " 0 EOF\n", std::nullopt},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 123 fe:01:42420 0 EOF\n", std::nullopt},
      {"another device", "1: FLOCK  ADVISORY  WRITE 123 fe:02:4242 0 EOF\n", std::nullopt},
      {"a holder in another process id namespace", "1: FLOCK  ADVISORY  WRITE 0 " + file + " 0 EOF\n", std::nullopt},
      {"an empty table", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flock_holder_in(c.table, device, 4242), c.holder) << c.name;
  }
}

TEST(HostLockHolder, NamesTheProcessThatHoldsTheHostLock) {
  test::TempDir dir;
  EXPECT_EQ(host_lock_holder(dir.path()), std::nullopt) << "no lock file";
  test::write_file(dir / "host.lock", "");
  EXPECT_EQ(host_lock_holder(dir.path()), std::nullopt) << "a lock nobody holds";

  // flock(1) holds the lock until its command (cat) sees the end of its input.
  supervisor::ChildCommand holder;
  holder.program = "flock";
  holder.args = {(dir / "host.lock").string(), "cat"};
  holder.stdin_mode = supervisor::Stdio::pipe;
  auto held = supervisor::spawn_child(holder);
  ASSERT_TRUE(held);
  std::optional<pid_t> found;
  EXPECT_TRUE(test::eventually([&] { return (found = host_lock_holder(dir.path())).has_value(); }));
  EXPECT_EQ(found, held->handle->pid());
  held->stdin_pipe.reset();
  (void)held->handle->wait();
  EXPECT_EQ(host_lock_holder(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::host
