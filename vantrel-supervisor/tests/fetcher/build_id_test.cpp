#include "supervisor/fetcher/build_id.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace vantrel::supervisor {
namespace {

TEST(BuildId, IsTheStartOfTheProgramFilesSha256) {
  auto program = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "sha256sum '" + program.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);

  auto id = running_build_id();
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->size(), 12u);
  EXPECT_EQ(*id, std::string(line).substr(0, 12));
}

}  // namespace
}  // namespace vantrel::supervisor
