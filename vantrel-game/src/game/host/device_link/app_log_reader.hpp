// The application-log provider the host hands to the device's log collection: the tails
// of the desktop application's log files named by the last accepted device link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::game::host_device_link {

// Which files hold the application's logs; process-wide, replaced whole.
struct AppLogSources {
  std::vector<std::string> log_paths;  // the first is the main log
  std::optional<std::string> renderer_log_path;
};

void set_app_log_sources(AppLogSources sources);
[[nodiscard]] AppLogSources current_app_log_sources();

// Fills `buffer` with the tails of the logs (the renderer log's last quarter of the
// capacity first, then the main log's share, then each further log's 1/32), each ended
// by a line feed; the number of bytes written, or -1 while no log path is known.
// Unreadable files are skipped. Only reads files, so calls may overlap.
[[nodiscard]] std::int64_t read_app_logs(char* buffer, std::size_t capacity);

}  // namespace vantrel::game::host_device_link
