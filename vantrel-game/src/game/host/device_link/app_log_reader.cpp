#include "game/host/device_link/app_log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "supervisor/threads/process_setting.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host_device_link {
namespace {

// Most further logs that get a share of their own; more still get 1/32 each, and the
// end of the collected text is then cut at the capacity.
constexpr std::size_t kSharedExtraLogs = 8;

supervisor::ProcessSetting<AppLogSources>& app_log_sources_setting() {
  // Never destroyed: the device WebSocket server's threads may read it while the process ends.
  static auto* const setting = new supervisor::ProcessSetting<AppLogSources>();
  return *setting;
}

// The last `budget` bytes of the file (all of it when smaller), then a line feed unless
// the collected text already ends with one. A file that cannot be opened adds nothing.
void append_log_tail(std::string& collected, const std::string& path, std::size_t budget) {
  supervisor::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return;
  struct stat info {};
  std::size_t start = 0;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > budget) {
    start = static_cast<std::size_t>(info.st_size) - budget;
  }
  (void)::lseek(file.get(), static_cast<off_t>(start), SEEK_SET);
  const std::size_t before = collected.size();
  collected.resize(before + budget);
  std::size_t got = 0;
  while (got < budget) {
    const ssize_t n = ::read(file.get(), collected.data() + before + got, budget - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  collected.resize(before + got);
  if (collected.empty() || collected.back() != '\n') collected.push_back('\n');
}

}  // namespace

void set_app_log_sources(AppLogSources sources) { app_log_sources_setting().set(std::move(sources)); }

AppLogSources current_app_log_sources() { return app_log_sources_setting().get(); }

std::int64_t read_app_logs(char* buffer, std::size_t capacity) {
  const AppLogSources sources = current_app_log_sources();
  if (sources.log_paths.empty()) return -1;
  const std::size_t extra_count = sources.log_paths.size() - 1;
  const std::size_t renderer_budget = sources.renderer_log_path ? capacity / 4 : 0;
  const std::size_t extra_budget = capacity / 32;
  const std::size_t main_budget = capacity - extra_budget * std::min(extra_count, kSharedExtraLogs) - renderer_budget;

  std::string collected;
  if (sources.renderer_log_path) append_log_tail(collected, *sources.renderer_log_path, renderer_budget);
  append_log_tail(collected, sources.log_paths.front(), main_budget);
  for (std::size_t i = 1; i < sources.log_paths.size(); ++i)
    append_log_tail(collected, sources.log_paths[i], extra_budget);

  const std::size_t count = std::min(capacity, collected.size());
  if (count > 0) std::memcpy(buffer, collected.data(), count);
  return static_cast<std::int64_t>(count);
}

}  // namespace vantrel::game::host_device_link
