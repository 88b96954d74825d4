#include "game/host/panic_hook.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {
namespace {

// Tries of the next seconds numbers when panics of one second meet.
constexpr int kPanicNameTries = 8;

std::int64_t panic_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? seconds : 0;
}

}  // namespace

void record_panic(const supervisor::PanicInfo& info) {
  const auto folder = supervisor::errors::app_errors_dir();
  if (!folder) return;
  const std::string contents =
      fmt::format("{}\n\nbacktrace:\n{}", supervisor::panic_message_line(info), info.backtrace);
  const std::int64_t seconds = panic_seconds_now();

  // Written under a hidden name first, then linked to the first free "panic-" name: a
  // drain never reads half a file, and two panics of one second keep both files.
  const auto temporary =
      *folder / fmt::format(".panic-{}.{}.{}.tmp", seconds, ::getpid(), static_cast<long>(::syscall(SYS_gettid)));
  {
    supervisor::unique_fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return;
    if (!supervisor::write_all(file.get(), contents)) {
      file.reset();
      ::unlink(temporary.c_str());
      return;
    }
  }
  for (int attempt = 0; attempt < kPanicNameTries; ++attempt) {
    const auto target = *folder / fmt::format("panic-{}.txt", seconds + attempt);
    if (::link(temporary.c_str(), target.c_str()) == 0 || errno != EEXIST) break;
  }
  ::unlink(temporary.c_str());
}

void install_panic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] { supervisor::put_panic_handler_in_front(record_panic); });
}

}  // namespace vantrel::game::host
