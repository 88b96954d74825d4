#include "game/host/private_config_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateConfigFile, ReplacesTheFileWithOwnerOnlyMode) {
  test::TempDir dir;
  const fs::path conf = dir / "tunnel.conf";
  test::write_file(conf, "old contents that are longer than the new ones\n");
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_config_file(conf, "[Interface]\n"));
  EXPECT_EQ(test::read_file(conf), "[Interface]\n");
  struct stat status {};
  ASSERT_EQ(::stat(conf.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  ASSERT_TRUE(write_private_config_file(dir / "new.conf", "x"));
  ASSERT_EQ(::stat((dir / "new.conf").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"new.conf", "tunnel.conf"}));
}

TEST(PrivateConfigFile, AWriteThatFailsPartWayKeepsTheOldFile) {
  test::TempDir dir;
  const fs::path conf = dir / "tunnel.conf";
  const std::string old = "[Interface]\nPrivateKey = old\n";
  test::write_file(conf, old);
  // A child whose files may not grow past 16 bytes: the write fails with EFBIG part way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_private_config_file(conf, std::string(4096, 'n'));
    ::_exit(written ? 0 : (written.error() == EFBIG ? 7 : 8));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(test::read_file(conf), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tunnel.conf"});
}

}  // namespace
}  // namespace vantrel::game::host
