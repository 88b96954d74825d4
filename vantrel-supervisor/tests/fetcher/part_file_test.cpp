#include "supervisor/fetcher/part_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

TEST(PartFile, ALinkInThePartFilesPlaceIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  test::write_file(dir / "target.jar", "precious");
  fs::create_symlink(dir / "target.jar", dir / "mod.jar.part");

  auto file = PartFile::create(dir / "mod.jar.part");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write_all("downloaded").has_value());
  file->close();
  EXPECT_FALSE(fs::is_symlink(dir / "mod.jar.part"));
  EXPECT_EQ(test::read_file(dir / "mod.jar.part"), "downloaded");
  EXPECT_EQ(test::read_file(dir / "target.jar"), "precious");

  fs::remove(dir / "mod.jar.part");
  fs::create_symlink(dir / "target.jar", dir / "mod.jar.part");
  auto reopened = PartFile::reopen_at(dir / "mod.jar.part", 3);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error(), ELOOP);
  EXPECT_EQ(test::read_file(dir / "target.jar"), "precious");
}

}  // namespace
}  // namespace vantrel::supervisor
