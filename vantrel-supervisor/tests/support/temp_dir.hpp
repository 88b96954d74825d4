// A fresh folder for one test, made with mkdtemp and removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for test data.
void write_file(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// Writes the file and makes it executable by everyone (a stand-in program's script).
void write_executable(const std::filesystem::path& path, std::string_view content);

}  // namespace vantrel::test
