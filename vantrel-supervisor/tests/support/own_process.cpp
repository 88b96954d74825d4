#include "support/own_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "supervisor/children/command.hpp"

namespace vantrel::test {
namespace {

// Names the one test the started process is for.
constexpr const char* kOwnProcessVariable = "VANTREL_TEST_OWN_PROCESS";

}  // namespace

bool in_own_process() {
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  if (running == nullptr) {
    ADD_FAILURE() << "in_own_process is for the body of a test";
    return false;
  }
  const std::string name = std::string(running->test_suite_name()) + "." + running->name();
  if (const char* marked = std::getenv(kOwnProcessVariable); marked != nullptr && name == marked) return true;

  supervisor::ChildCommand command;
  command.program = std::filesystem::read_symlink("/proc/self/exe").string();
  command.args = {"--gtest_filter=" + name};
  command.env_changes[kOwnProcessVariable] = name;
  // The started program writes no report of its own and runs the whole of its filter.
  for (const char* variable : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
    command.env_changes[variable] = std::nullopt;
  }
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  const auto output = supervisor::capture_output(std::move(command));
  if (!output) {
    ADD_FAILURE() << "the test program could not be started again: errno " << output.error();
    return false;
  }
  const bool passed = WIFEXITED(output->wait_status) && WEXITSTATUS(output->wait_status) == 0 &&
                      output->stdout_text.find("[  PASSED  ] 1 test.") != std::string::npos;
  EXPECT_TRUE(passed) << name << " in a process of its own:\n" << output->stdout_text << output->stderr_text;
  return false;
}

}  // namespace vantrel::test
