#include "game/cli.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::game {
namespace {

struct ProgramRun {
  int status;
  std::string out;
};

ProgramRun run_program(const std::string& args) {
  std::string command = std::string(VANTREL_GAME_EXE) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ProgramRun run{-1, {}};
  if (pipe == nullptr) return run;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Cli, VersionPrintsTheVersionAndSucceeds) {
  ProgramRun run = run_program("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.1.0\n");
}

}  // namespace
}  // namespace vantrel::game
