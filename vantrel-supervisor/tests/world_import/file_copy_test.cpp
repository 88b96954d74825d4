// Copying a picked file: holes stay holes, and a file may grow only within its allowance.
#include "supervisor/world_import/file_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

// A hole in a picked file (the unwritten gigabyte of a sparse file) is staged as a hole,
// however the file is reached: it takes no room on this computer's disk either.
TEST_F(StageWorld, HolesInAPickedFileStayHoles) {
  constexpr off_t kGibibyte = 1024 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string from;  // the entry staged
    bool data_at_end;
    bool stage_in_memory = false;  // on /dev/shm: another filesystem, which the kernel cannot copy to
  };
  const std::vector<Case> cases = {
      {"a file in the picked folder", "region.bin", false},
      {"a link to a file", "linked-region.bin", true},
      {"a file in a linked folder", "linked-folder/region.bin", false},
      {"a link to a file, staged on another filesystem", "linked-region.bin", true, true},
  };
  // The data runs of a file: where each starts, how long it is, and its first bytes (a run
  // a gibibyte long is not read whole).
  const auto data_runs = [](const fs::path& path) {
    std::vector<std::tuple<off_t, off_t, std::string>> runs;
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (off_t at = 0;;) {
      const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
      std::string bytes(static_cast<std::size_t>(std::min<off_t>(hole - data, 64)), '\0');
      EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), data), static_cast<ssize_t>(bytes.size()));
      runs.emplace_back(data, hole - data, std::move(bytes));
      at = hole;
    }
    return runs;
  };
  const fs::path stage_on_disk = stage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::TempDir> in_memory;
    if (c.stage_in_memory && fs::is_directory("/dev/shm")) {
      const test::ScopedEnv tmp("TMPDIR", "/dev/shm");
      in_memory.emplace();
    }
    stage = in_memory ? *in_memory / "stage" : stage_on_disk;
    const fs::path pick = dir / "pick";
    const fs::path other_disk = dir / "other-disk";
    fs::remove_all(pick);
    fs::remove_all(other_disk);
    fs::remove_all(stage);
    events.clear();
    fs::create_directories(pick);
    fs::create_directories(other_disk);
    // Written at three places (or two) of a gibibyte that is otherwise never written.
    const auto make_sparse = [&](const fs::path& path, bool data_at_end) {
      unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      EXPECT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
      EXPECT_EQ(::pwrite(fd.get(), "middle", 6, kGibibyte / 2), 6);
      if (data_at_end) {
        EXPECT_EQ(::pwrite(fd.get(), "tail", 4, kGibibyte - 4), 4);
      }
      EXPECT_EQ(::ftruncate(fd.get(), kGibibyte), 0);
    };
    const fs::path sparse = other_disk / "region.bin";
    make_sparse(sparse, c.data_at_end);
    make_sparse(pick / "region.bin", c.data_at_end);
    fs::create_symlink(sparse, pick / "linked-region.bin");
    fs::create_symlink(other_disk, pick / "linked-folder");
    g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Stage{plan_copying({{c.from, "world/region.bin"}})};
    };
    ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(stage_pick(pick)));

    const fs::path staged = stage / "files/world/region.bin";
    const fs::path picked = c.from == "region.bin" ? pick / "region.bin" : sparse;
    struct stat status {};
    ASSERT_EQ(::stat(staged.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kGibibyte);
    EXPECT_LT(status.st_blocks * 512, 1024 * 1024) << "bytes on disk";
    EXPECT_EQ(data_runs(staged), data_runs(picked));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), wi::ImportEvent(wi::import_event::Progress{"copy", static_cast<std::uint64_t>(kGibibyte),
                                                                        static_cast<std::uint64_t>(kGibibyte)}));
  }
  stage = stage_on_disk;
}

// A world still being saved may grow while it is copied, up to 64 MiB (or twice its size)
// past what was listed; past that, in bytes or in a hole, the staging is refused.
TEST_F(StageWorld, APickedFileThatGrowsWhileItIsStagedIsTakenWithinItsAllowance) {
  constexpr off_t kPastTheAllowance = 65 * 1024 * 1024;
  struct Case {
    std::string name;
    std::function<void(int)> grow;  // on the picked file, after it was listed
    bool staged;
  };
  const std::vector<Case> cases = {
      {"a few bytes more", [](int fd) { EXPECT_EQ(::pwrite(fd, "saved later", 11, 10), 11); }, true},
      {"bytes past the allowance", [](int fd) { EXPECT_EQ(::pwrite(fd, "x", 1, kPastTheAllowance), 1); }, false},
      {"a hole past the allowance", [](int fd) { EXPECT_EQ(::ftruncate(fd, kPastTheAllowance), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pick = dir / "pick";
    fs::remove_all(pick);
    fs::remove_all(stage);
    fs::create_directories(pick);
    test::write_file(pick / "level.dat", "the world!");
    g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      unique_fd fd(::open((pick / "level.dat").c_str(), O_WRONLY | O_CLOEXEC));
      c.grow(fd.get());
      return io::Stage{plan_copying({{"level.dat", "world/level.dat"}})};
    };
    const StagingResult result = stage_pick(pick);
    if (c.staged) {
      ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(result));
      EXPECT_EQ(test::read_file(stage / "files/world/level.dat"), "the world!saved later");
    } else {
      EXPECT_EQ(result, StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::too_large,
                                                        "A file in the world is larger than it said it was. Download "
                                                        "the world again."}));
      EXPECT_FALSE(fs::exists(stage));
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
