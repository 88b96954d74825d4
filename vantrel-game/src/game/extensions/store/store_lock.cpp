#include "game/extensions/store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "supervisor/files/regular_file.hpp"

namespace vantrel::game::extensions {

namespace {

constexpr std::chrono::seconds kStoreLockWait{10};
constexpr std::chrono::milliseconds kStoreLockStep{20};

runner::RunnerError store_in_use() {
  return runner::RunnerError{runner::RunnerErrorCode::extension_failed,
                             "Another server is using this game's sign-in right now. Try again in a moment."};
}

}  // namespace

runner::RunnerError sign_in_save_failed() {
  return runner::RunnerError{runner::RunnerErrorCode::extension_failed, std::string(kSignInSaveFailed)};
}

std::expected<StoreLock, runner::RunnerError> store_lock(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(sign_in_save_failed());
  auto file = supervisor::open_regular_file(folder / ".lock", O_WRONLY | O_CREAT);
  if (!file) return std::unexpected(sign_in_save_failed());

  const auto deadline = std::chrono::steady_clock::now() + kStoreLockWait;
  for (;;) {
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return StoreLock{std::move(*file)};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return std::unexpected(store_in_use());
    std::this_thread::sleep_for(kStoreLockStep);  // resumes by itself after a signal
  }
}

}  // namespace vantrel::game::extensions
