#include "game/extensions/store/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions {
namespace {

namespace fs = std::filesystem;

TEST(SignInTemporaryPath, ReplacesTheExtensionWithTheProcessId) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(sign_in_temporary_path("/s/store.bin"), fs::path("/s/store." + pid + ".tmp"));
  EXPECT_EQ(sign_in_temporary_path("/s/x/hytale.json"), fs::path("/s/x/hytale." + pid + ".tmp"));
  EXPECT_EQ(sign_in_temporary_path("/s/store"), fs::path("/s/store." + pid + ".tmp"));
  EXPECT_EQ(sign_in_temporary_path("a.b.c"), fs::path("a.b." + pid + ".tmp"));
}

TEST(WriteFileAtomic, CreatesParentsAndLeavesAnOwnerOnlyFile) {
  test::TempDir dir;
  const fs::path target = dir / "a/b/c/store.bin";
  ASSERT_TRUE(write_file_atomic(target, "sealed").has_value());
  EXPECT_EQ(test::read_file(target), "sealed");
  EXPECT_EQ(test::mode_of(target), 0600u);

  // An older file of another mode, and a stale temporary of this process left readable by
  // others: the record still ends owner-only.
  ::chmod(target.c_str(), 0644);
  const fs::path stale = sign_in_temporary_path(target);
  test::write_file(stale, "stale bytes that are longer than the record");
  ::chmod(stale.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "again").has_value());
  EXPECT_EQ(test::read_file(target), "again");
  EXPECT_EQ(test::mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(WriteFileAtomic, AFailedRenameKeepsWhatWasThereAndNoTemporary) {
  test::TempDir dir;
  const fs::path target = dir / "store.bin";
  fs::create_directories(target / "inside");
  auto written = write_file_atomic(target, "sealed");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(sign_in_temporary_path(target)));
}

}  // namespace
}  // namespace vantrel::game::extensions
