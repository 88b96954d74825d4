// Running the real vantrel-game program in a test: its exit status and everything it
// wrote on standard output and standard error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::test {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::optional<std::filesystem::path> working_dir;
  std::map<std::string, std::optional<std::string>> env_changes;  // nullopt removes
};

// The program with these arguments, run to its end.
[[nodiscard]] ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                                     const ProgramOptions& options = {});

#ifdef VANTREL_GAME_EXE
// The vantrel-game program built beside the tests.
[[nodiscard]] inline ProgramRun run_game_program(const std::vector<std::string>& args,
                                                 const ProgramOptions& options = {}) {
  return run_program(VANTREL_GAME_EXE, args, options);
}
#endif

}  // namespace vantrel::test
