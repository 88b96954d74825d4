#include "supervisor/files/write_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "supervisor/files/regular_file.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/file_mode.hpp"
#include "support/planted_fifo.hpp"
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

// A pipe (read by something or not) or a device at the name is never written through, nor
// waited on: a game that plants one in its folder cannot hold up whoever writes there.
TEST(WriteWholeFile, APipeOrADeviceAtTheNameIsRefusedUnwritten) {
  test::TempDir dir;
  for (const bool read_end_open : {false, true}) {
    test::PlantedFifo fifo(dir / (read_end_open ? "read" : "unread"));
    unique_fd reader;
    if (read_end_open) reader.reset(::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::expected<void, int> written;
    EXPECT_TRUE(fifo.ends_by_itself([&] { written = write_whole_file(fifo.path(), "token"); })) << read_end_open;
    EXPECT_EQ(written ? "written" : file_error_text(written.error()), "Not a regular file") << read_end_open;
    if (reader) {
      char byte;
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing was written into the pipe";
    }
  }
  const auto device = write_whole_file("/dev/null", "x");
  EXPECT_EQ(device ? "written" : file_error_text(device.error()), "Not a regular file");
}

bool only_entry_is(const std::filesystem::path& folder, const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != name) return false;
    ++count;
  }
  return count == 1;
}

TEST(WriteFileAtomically, ChoosesTheModeByItsRule) {
  test::TempDir dir;
  const auto target = dir / "server.properties";

  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(target, "a=1\n").has_value());
  EXPECT_EQ(test::mode_of(target), 0644u);

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomically(target, "a=2\n").has_value());
  EXPECT_EQ(test::mode_of(target), 0640u) << "an existing file keeps its mode";

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomically(target, "secret=x\n", {FileModeRule::exactly, 0600}).has_value());
  EXPECT_EQ(test::mode_of(target), 0600u) << "a file given an exact mode ends with it";
  ::umask(mask);

  EXPECT_EQ(test::read_file(target), "secret=x\n");
  EXPECT_TRUE(only_entry_is(dir.path(), "server.properties"));
}

TEST(WriteFileAtomically, ReplacesTheInodeAndNeverWritesThroughALinkAtTheTemporary) {
  test::TempDir dir;
  const auto target = dir / "record.json";
  test::write_file(target, "old");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  // A link planted where the temporary goes must not redirect the write.
  test::write_file(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", atomic_temporary_path(target));
  ASSERT_TRUE(write_file_atomically(target, "new").has_value());

  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(atomic_temporary_path(target)));
}

// A record's name may hold a link someone planted there: the rename replaces the link
// itself, and where it leads is never looked at, so a link to a file of another mode, or
// to nothing that can be reached, neither decides the new file's mode nor fails the write.
TEST(WriteFileAtomically, ALinkAtTheNameIsReplacedWhereverItLeads) {
  test::TempDir dir;
  test::write_file(dir / "outside", "the user's own file");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path leads_to;
  };
  const Case cases[] = {
      {"to a file", dir / "outside"},
      {"in a loop", dir / "in a loop"},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    const auto target = dir / c.name;
    std::filesystem::create_symlink(c.leads_to, target);
    const auto written = write_file_atomically(target, "record");
    ASSERT_TRUE(written.has_value()) << c.name << ": " << file_error_text(written.error());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target))) << c.name;
    EXPECT_EQ(test::read_file(target), "record") << c.name;
    EXPECT_EQ(test::mode_of(target), 0644u) << c.name << ": a new file's mode";
  }
  ::umask(mask);
  EXPECT_EQ(test::read_file(dir / "outside"), "the user's own file");
  EXPECT_EQ(test::mode_of(dir / "outside"), 0600u);
}

TEST(WriteFileAtomically, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
  test::TempDir dir;
  const auto target = dir / "whitelist.json";
  const std::string old_text(100, 'o');
  test::write_file(target, old_text);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomically(target, std::string(100000, 'n'));
    ::_exit(!written && written.error() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reports the file-size error";
  EXPECT_EQ(test::read_file(target), old_text);
  EXPECT_TRUE(only_entry_is(dir.path(), "whitelist.json")) << "no temporary is left behind";

  auto missing = write_file_atomically(dir / "no/such/folder.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(WriteFileAtomically, StaleTemporariesOfDeadProcessesAreRemoved) {
  test::TempDir dir;
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  const std::string stale = ".rec.json." + std::to_string(dead) + ".tmp";
  const std::string live = ".rec.json.1.tmp";  // pid 1 always runs
  const std::string own = ".rec.json." + std::to_string(::getpid()) + ".tmp";
  for (const auto& name : {stale, live, own, std::string(".rec.json.x.tmp"), std::string(".other.json.99.tmp")}) {
    test::write_file(dir / name, "t");
  }
  remove_stale_atomic_temporaries(dir.path(), "rec.json");
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  for (const auto& name : {live, own, std::string(".rec.json.x.tmp"), std::string(".other.json.99.tmp")}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
}

}  // namespace
}  // namespace vantrel::supervisor
