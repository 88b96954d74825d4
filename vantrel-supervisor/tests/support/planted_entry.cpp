#include "support/planted_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

#include "support/temp_dir.hpp"

namespace vantrel::test {

namespace fs = std::filesystem;

const std::vector<Planted>& every_planted_kind() {
  static const std::vector<Planted> all = {Planted::link, Planted::pipe, Planted::socket, Planted::folder};
  return all;
}

std::string planted_words(Planted kind) {
  switch (kind) {
    case Planted::link: return "a symbolic link";
    case Planted::pipe: return "a named pipe";
    case Planted::socket: return "a socket";
    case Planted::folder: return "a folder";
  }
  return "";
}

void plant(Planted kind, const fs::path& path, const fs::path& outside) {
  switch (kind) {
    case Planted::link: fs::create_symlink(outside, path); break;
    case Planted::pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
    // A socket's node, as bind leaves it, without a path length limit or a descriptor to keep.
    case Planted::socket: ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0) << path; break;
    case Planted::folder:
      fs::create_directory(path);
      write_file(path / "kept", "a file of the user's\n");
      break;
  }
}

bool still_planted(Planted kind, const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  switch (kind) {
    case Planted::link: return S_ISLNK(status.st_mode);
    case Planted::pipe: return S_ISFIFO(status.st_mode);
    case Planted::socket: return S_ISSOCK(status.st_mode);
    case Planted::folder: return S_ISDIR(status.st_mode) && fs::exists(path / "kept");
  }
  return false;
}

OutsideFile::OutsideFile(fs::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
  write_file(path_, text_);
}

bool OutsideFile::unchanged() const { return fs::is_regular_file(path_) && read_file(path_) == text_; }

}  // namespace vantrel::test
