#include "supervisor/signals/shutdown.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// One process-wide installation, so one test covers the whole life of the handler (each
// test runs in a process of its own).
TEST(ShutdownSignals, EachSignalCallsTheHandlerOnTheCtrlCThreadAndASecondInstallFails) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(install_shutdown_handler([calls](int) { calls->fetch_add(1); }).has_value());

  // The thread names itself once it runs.
  EXPECT_TRUE(test::eventually([] {
    auto names = thread_names();
    return std::find(names.begin(), names.end(), "ctrl-c") != names.end();
  }));

  int expected = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ++expected;
    EXPECT_TRUE(test::eventually([&] { return calls->load() == expected; })) << "signal " << signal;
  }

  auto second = install_shutdown_handler([](int) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a shutdown handler is already installed");

  // The process is still alive and the handler still answers.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(test::eventually([&] { return calls->load() == expected + 1; }));
}

}  // namespace
}  // namespace vantrel::supervisor
