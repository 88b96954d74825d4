#include "supervisor/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

// A pipe at the name never holds up the open, whichever way it is opened and whether or
// not something reads it.
TEST(OpenRegularFile, APipeIsRefusedForEveryKindOfOpen) {
  test::TempDir dir;
  struct Case {
    const char* name;
    int flags;
    bool read_end_open;  // another process has the pipe open for reading
  };
  const std::vector<Case> cases = {
      {"read", O_RDONLY, false},
      {"write", O_WRONLY | O_CREAT | O_TRUNC, false},
      {"write to a read pipe", O_WRONLY | O_CREAT, true},
      {"lock", O_RDWR | O_CREAT | O_NOFOLLOW, false},
  };
  for (const auto& c : cases) {
    test::PlantedFifo fifo(dir / c.name);
    unique_fd reader;
    if (c.read_end_open) reader.reset(::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::expected<unique_fd, int> opened;
    EXPECT_TRUE(fifo.ends_by_itself([&] { opened = open_regular_file(fifo.path(), c.flags); })) << c.name;
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), not_regular_file) << c.name;
  }
}

TEST(OpenRegularFile, RegularFilesOpenAsAskedAndErrorsKeepTheirErrno) {
  test::TempDir dir;
  auto made = open_regular_file(dir / "made", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(::write(made->get(), "abc", 3), 3);
  EXPECT_EQ(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(test::read_file(dir / "made"), "abc");
  EXPECT_EQ(fs::status(dir / "made").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(open_regular_file(dir / "missing", O_RDONLY).error(), ENOENT);
  fs::create_symlink(dir / "made", dir / "link");
  EXPECT_EQ(open_regular_file(dir / "link", O_RDONLY | O_NOFOLLOW).error(), ELOOP);
  EXPECT_EQ(open_regular_file(dir.path(), O_RDONLY).error(), EISDIR);

  EXPECT_EQ(file_error_text(not_regular_file), "Not a regular file");
  EXPECT_EQ(file_error_code(ENOENT), std::error_code(ENOENT, std::system_category()));
  EXPECT_NE(file_error_code(not_regular_file), std::error_code(not_regular_file, std::system_category()));
}

}  // namespace
}  // namespace vantrel::supervisor
