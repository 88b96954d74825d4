#include "supervisor/files/folder_has_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

// Any entry counts, hidden ones and folders too, however the folder was opened; the
// folder's own descriptor can still be listed from its start afterwards.
TEST(FolderHasEntries, AnyEntryCountsAndTheFoldersDescriptorIsLeftAlone) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool has_entries;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, false},
      {"a hidden file", {".keep"}, {}, true},
      {"an empty folder", {}, {"world"}, true},
      {"files and folders", {"a", "b"}, {"c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    for (const std::string& name : c.files) test::write_file(folder / name, "x");
    for (const std::string& name : c.folders) fs::create_directories(folder / name);
    for (const int flags : {O_RDONLY, O_PATH}) {
      unique_fd opened(::open(folder.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(opened);
      EXPECT_EQ(folder_has_entries(opened.get()), c.has_entries);
      if (flags == O_PATH) continue;
      DIR* listing = ::fdopendir(opened.release());
      ASSERT_NE(listing, nullptr);
      std::size_t listed = 0;
      while (::readdir(listing) != nullptr) ++listed;
      ::closedir(listing);
      EXPECT_EQ(listed, 2 + c.files.size() + c.folders.size());
    }
  }

  // A file is no folder to list.
  test::write_file(dir / "file", "x");
  unique_fd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(folder_has_entries(file.get()), std::unexpected(ENOTDIR));
}

}  // namespace
}  // namespace vantrel::supervisor
