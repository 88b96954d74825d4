#include "game/extensions/store/store_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/extensions/seal_key.hpp"
#include "game/extensions/store/sign_in_store.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Another process holding the store's lock for a while, as a second server's start does.
// The constructor returns once the lock is held.
class LockHolder {
 public:
  LockHolder(const fs::path& folder, std::chrono::milliseconds hold) {
    fs::create_directories(folder);
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open((folder / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char held = 'x';
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      timespec rest{.tv_sec = hold.count() / 1000, .tv_nsec = (hold.count() % 1000) * 1'000'000};
      while (::nanosleep(&rest, &rest) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { ::waitpid(pid_, nullptr, 0); }

 private:
  pid_t pid_ = -1;
};

TEST(StoreLock, CreatesTheFolderAndItsLockFile) {
  test::TempDir dir;
  const fs::path folder = dir / "data/extensions/hytale";
  auto held = store_lock(folder);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(fs::is_regular_file(folder / ".lock"));
  EXPECT_EQ(fs::file_size(folder / ".lock"), 0u);

  test::write_file(dir / "file", "");
  auto refused = store_lock(dir / "file/extensions");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kSignInSaveFailed);
}

SignInStore store_at(const fs::path& folder) {
  EXPECT_TRUE(core::extensions::install_seal_key_hex(std::string(64, '7')).has_value());
  return SignInStore{.folder = folder, .purpose = "hytale", .spec = nullptr};
}

TEST(StoreLock, ASaveWaitsForAnotherProcessThatReleasesInTime) {
  test::TempDir dir;
  LockHolder holder(dir.path(), std::chrono::seconds(3));
  const auto asked = Clock::now();
  auto saved = store_save_sign_in(store_at(dir.path()), "t");
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(StoreLock, ASaveGivesUpAfterTenSeconds) {
  test::TempDir dir;
  LockHolder holder(dir.path(), std::chrono::seconds(11));
  const auto asked = Clock::now();
  auto saved = store_save_sign_in(store_at(dir.path()), "t");
  const auto waited = Clock::now() - asked;
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), (runner::RunnerError{runner::RunnerErrorCode::extension_failed,
                                                "Another server is using this game's sign-in right now. Try again in "
                                                "a moment."}));
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_FALSE(fs::exists(dir / "store.bin"));
}

TEST(StoreLock, TwoThreadsOfOneProcessExcludeEachOther) {
  test::TempDir dir;
  auto first = store_lock(dir.path());
  ASSERT_TRUE(first.has_value());
  Clock::time_point second_held;
  std::thread second([&] {
    auto held = store_lock(dir.path());
    second_held = Clock::now();
    EXPECT_TRUE(held.has_value());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first holder's work
  const Clock::time_point released = Clock::now();
  first->file.reset();
  second.join();
  EXPECT_GE(second_held, released);
}

}  // namespace
}  // namespace vantrel::game::extensions
