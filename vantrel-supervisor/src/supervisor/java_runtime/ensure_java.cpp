#include "supervisor/java_runtime/ensure_java.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "supervisor/children/command.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/java_runtime/java_home.hpp"
#include "supervisor/java_runtime/zulu_provision.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> ready_java(const fs::path& version_folder, std::uint32_t major) {
  std::optional<fs::path> java = find_java_home(version_folder, major);
  if (java && java_version_probe(*java) == major) return java;
  return std::nullopt;
}

std::string lock_failure(int error) {
  return fmt::format("The Java folder cannot be locked: {}", file_error_text(error));
}

}  // namespace

fs::path java_version_folder(const fs::path& root, std::uint32_t major, bool jdk) {
  return root / (jdk ? fmt::format("java-{}-jdk", major) : fmt::format("java-{}", major));
}

std::expected<fs::path, std::string> ensure_java_runtime(const JavaRuntimeRequest& request, std::uint32_t major,
                                                         bool jdk,
                                                         const std::function<void(std::string_view)>& progress,
                                                         const std::function<bool()>& stop_check) {
  // A development kit is never taken from the application: it ships a runtime.
  if (!jdk && request.supplied && java_version_probe(*request.supplied) == major) return *request.supplied;

  const fs::path version_folder = java_version_folder(request.root, major, jdk);
  if (auto java = ready_java(version_folder, major)) return *java;

  std::error_code made;
  fs::create_directories(request.root, made);
  if (made) {
    return std::unexpected(fmt::format("The Java folder cannot be created: {}", os_error_text(made.value())));
  }

  fs::path lock_path = version_folder;
  lock_path += ".lock";
  auto lock = open_regular_file(lock_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!lock) return std::unexpected(lock_failure(lock.error()));
  int locked;
  do {
    locked = ::flock(lock->get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(lock_failure(errno));

  // Another process may have installed it while this one waited for the lock.
  if (auto java = ready_java(version_folder, major)) return *java;

  if (progress) {
    progress(jdk ? fmt::format("[Vantrel] Downloading the Java {} JDK to build the server...", major)
                 : fmt::format("[Vantrel] Downloading Java {} runtime, this may take a moment...", major));
  }
  auto provided = provision_zulu_java(request.root, version_folder, major, jdk, stop_check);
  (void)::flock(lock->get(), LOCK_UN);
  return provided;
}

}  // namespace vantrel::supervisor
