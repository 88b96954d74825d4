#include "supervisor/write_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

TEST(WriteWholeFile, ReplacesTheContentsAndReportsTheErrno) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a much longer earlier text");
  ASSERT_TRUE(write_whole_file(dir / "a.txt", "short").has_value());
  EXPECT_EQ(test::read_file(dir / "a.txt"), "short");
  auto missing = write_whole_file(dir / "no/such/folder.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace vantrel::supervisor
