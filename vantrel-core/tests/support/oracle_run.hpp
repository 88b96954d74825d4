// Running real programs as test oracles (sha1sum, iconv, python3, java) and a scratch
// folder for the files they read, removed when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program could not be started or ended by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (found through PATH) with `input` on its standard input and collects both
// output streams.
[[nodiscard]] ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {});

// A fresh folder made with mkdtemp under the temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace vantrel::test
