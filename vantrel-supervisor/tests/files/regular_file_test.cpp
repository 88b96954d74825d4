#include "supervisor/files/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/planted_entry.hpp"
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
  EXPECT_EQ(open_regular_file(dir / "link", O_RDONLY | O_NOFOLLOW).error(), not_regular_file);
  EXPECT_EQ(open_regular_file(dir.path(), O_RDONLY).error(), EISDIR);

  EXPECT_EQ(file_error_text(not_regular_file), "Not a regular file");
  EXPECT_EQ(file_error_code(ENOENT), std::error_code(ENOENT, std::system_category()));
  EXPECT_NE(file_error_code(not_regular_file), std::error_code(not_regular_file, std::system_category()));
}

// What the program keeps in a folder is opened with O_NOFOLLOW: a link at its name is a
// file of the wrong kind, for a read, a write and a lock alike, and whatever it leads to,
// there or not, is left as it was.
TEST(OpenRegularFile, WithNoFollowALinkAtTheNameIsRefusedAndWhereItLeadsIsLeftAlone) {
  test::TempDir dir;
  test::OutsideFile outside(dir / "outside");
  fs::create_symlink(outside.path(), dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* name;
    int flags;
  };
  const std::vector<Case> cases = {
      {"read", O_RDONLY},
      {"write", O_WRONLY | O_CREAT | O_TRUNC},
      {"lock", O_RDWR | O_CREAT},
  };
  for (const auto& c : cases) {
    for (const char* link : {"link", "dangling"}) {
      auto opened = open_regular_file(dir / link, c.flags | O_NOFOLLOW);
      ASSERT_FALSE(opened.has_value()) << c.name << " " << link;
      EXPECT_EQ(opened.error(), not_regular_file) << c.name << " " << link;
    }
  }
  EXPECT_TRUE(outside.unchanged());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(NotRegularFileSentence, NamesWhatStandsAtTheNameAndWhatToDoWithIt) {
  test::TempDir dir;
  test::OutsideFile outside(dir / "outside");
  for (test::Planted kind : test::every_planted_kind()) {
    const fs::path path = dir / ".vantrel-server.lock";
    test::plant(kind, path, outside.path());
    EXPECT_EQ(irregular_entry_kind(path), test::planted_words(kind));
    EXPECT_EQ(not_regular_file_sentence(path, "server folder"),
              path.string() + " is not a regular file (" + test::planted_words(kind) +
                  "); move it out of the server folder and try again.");
    fs::remove_all(path);
  }
  EXPECT_EQ(not_regular_file_sentence("/dev/null", "host folder"),
            "/dev/null is not a regular file (a device); move it out of the host folder and try again.");
  EXPECT_EQ(not_regular_file_sentence(outside.path(), "server folder"), std::nullopt) << "a regular file";
  EXPECT_EQ(not_regular_file_sentence(dir / "missing", "server folder"), std::nullopt) << "nothing at all";
}

}  // namespace
}  // namespace vantrel::supervisor
