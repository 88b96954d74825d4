// The journal of an unfinished staging: what it names reads back as written, and a journal
// cut short or of another kind proves nothing it does not say.
#include "supervisor/world_import/stage_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

namespace fs = std::filesystem;

constexpr dev_t kDevice = 42;

std::expected<std::vector<JournalEntry>, int> read_text(const fs::path& file, const std::string& text) {
  test::write_file(file, text);
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return read_stage_journal(fd.get(), kDevice);
}

TEST(StageJournal, ReadsBackWhatWasNotedAndNothingItCannotProve) {
  test::TempDir dir;
  const std::vector<JournalEntry> noted = {
      {".vantrel-import-1-00ff", true, {{kDevice, 11}, 1700000000, 5}},
      {"files", true, {{kDevice, 12}, 1700000000, 6}},
      {"files/universe/worlds/default/a b.region", false, {{kDevice, 13}, 1700000001, 999999999}},
  };
  std::string text(journal_header());
  for (const JournalEntry& entry : noted) text += journal_line(entry);
  auto whole = read_text(dir / "j", text);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), noted.size());
  for (std::size_t i = 0; i < noted.size(); ++i) {
    EXPECT_EQ((*whole)[i].path, noted[i].path);
    EXPECT_EQ((*whole)[i].folder, noted[i].folder);
    EXPECT_EQ((*whole)[i].identity, noted[i].identity);
  }

  struct Case {
    std::string name;
    std::string text;
    std::size_t entries;  // read; none: the journal does not read
    bool reads = true;
  };
  const std::string first = journal_line(noted[0]);
  const std::string second = journal_line(noted[1]);
  const std::vector<Case> cases = {
      {"its last line cut short", std::string(journal_header()) + first + second.substr(0, 9), 1},
      {"a line cut short, and another after it", std::string(journal_header()) + first.substr(0, 7) + "\n" + second, 1},
      {"a path that climbs out", std::string(journal_header()) + "f 1 2 3 files/../../etc/passwd\n" + first, 1},
      {"an absolute path", std::string(journal_header()) + "d 1 2 3 /home\n", 0},
      {"an empty file", "", 0, false},
      {"another file of its name", "notes of mine\n" + first, 0, false},
  };
  for (const Case& c : cases) {
    auto read = read_text(dir / "j", c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    if (read) {
      EXPECT_EQ(read->size(), c.entries) << c.name;
    }
  }
}

// A staging under way holds its journal locked; one that was stopped left it unlocked.
TEST(StageJournal, ItsLockTellsAStagingUnderWayFromOneStopped) {
  test::TempDir dir;
  unique_fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(unfinished_stage(folder.get()), UnfinishedStage::none);
  const fs::path journal = dir / std::string(kStageJournalName);
  test::write_file(journal, std::string(journal_header()));
  unique_fd held(::open(journal.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(unfinished_stage(folder.get()), UnfinishedStage::under_way);
  held.reset();
  EXPECT_EQ(unfinished_stage(folder.get()), UnfinishedStage::stopped);
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
