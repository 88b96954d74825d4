#include "support/tree_snapshot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/digest/sha1.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return entries;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Lexically: fs::relative would resolve a link and file it under its target's name.
    const std::string relative = it->path().lexically_relative(folder).string();
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    if (S_ISLNK(status.st_mode)) {
      entries[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      entries[relative] = "folder";
    } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
      // Never read: a read of a pipe would wait for a writer.
      entries[relative] = fmt::format("{} {:o}", S_ISFIFO(status.st_mode) ? "pipe" : "socket", status.st_mode & 07777);
    } else {
      entries[relative] =
          fmt::format("file {:o} {}", status.st_mode & 07777, core::digest::sha1_digest(read_file(it->path())));
    }
  }
  return entries;
}

}  // namespace vantrel::test
