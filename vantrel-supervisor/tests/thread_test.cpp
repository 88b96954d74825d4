#include "supervisor/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

TEST(LinuxThreadName, KeepsAtMostFifteenBytes) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"game-lifecycle", "game-lifecycle"},
      {"minecraft-lifecycle", "minecraft-lifec"},
      {"game-extension-ready", "game-extension-"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"", ""},
      {std::string("ctrl\0c", 6), "ctrl"},
      // Eight two-byte characters: the eighth would straddle byte 15, so it goes whole.
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
       "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_thread_name(c.name), c.expected) << c.name;
}

std::string own_thread_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(SpawnThread, NamesTheThreadAndGivesItsResult) {
  auto handle = spawn_thread({.name = "minecraft-lifecycle"}, [] { return own_thread_name(); });
  ASSERT_TRUE(handle.has_value()) << handle.error();
  auto result = handle->join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "minecraft-lifec");
}

TEST(SpawnThread, ReportsFinishedWithoutJoining) {
  std::atomic<bool> release{false};
  auto handle = spawn_thread({.name = "waiter"}, [&] {
    while (!release.load()) ::usleep(1000);
  });
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->is_finished());
  release = true;
  EXPECT_TRUE(test::eventually([&] { return handle->is_finished(); }));
  EXPECT_TRUE(handle->join().has_value());
  EXPECT_FALSE(handle->join().has_value()) << "a second join is refused, not undefined";
}

TEST(SpawnThread, ContainsExceptionsOfTheBody) {
  auto failing = spawn_thread({.name = "failing"}, []() -> int { throw std::runtime_error("watcher broke"); });
  ASSERT_TRUE(failing.has_value());
  auto result = failing->join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "watcher broke");
  EXPECT_TRUE(failing->is_finished());

  auto odd = spawn_thread({}, [] { throw 42; });
  ASSERT_TRUE(odd.has_value());
  auto odd_result = odd->join();
  ASSERT_FALSE(odd_result.has_value());
  EXPECT_EQ(odd_result.error().message, "an exception of an unknown type");
}

TEST(SpawnThread, GivesTheStackSizeAskedFor) {
  constexpr std::size_t sixteen_mib = 16 * 1024 * 1024;
  auto handle = spawn_thread({.name = "game-lifecycle", .stack_size = sixteen_mib}, [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    return size;
  });
  ASSERT_TRUE(handle.has_value());
  auto size = handle->join();
  ASSERT_TRUE(size.has_value());
  EXPECT_GE(*size, sixteen_mib);
}

TEST(SpawnThread, HandleJoinsWhenItGoesAway) {
  std::atomic<bool> done{false};
  {
    auto handle = spawn_thread({.name = "short"}, [&] {
      ::usleep(20000);
      done = true;
    });
    ASSERT_TRUE(handle.has_value());
  }
  EXPECT_TRUE(done.load());
}

TEST(SpawnThread, DetachedThreadRunsToItsEnd) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto handle = spawn_thread({.name = "stop-hook"}, [done] { *done = true; });
    ASSERT_TRUE(handle.has_value());
    handle->detach();
  }
  EXPECT_TRUE(test::eventually([&] { return done->load(); }));
}

}  // namespace
}  // namespace vantrel::supervisor
