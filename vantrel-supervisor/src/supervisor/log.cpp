#include "supervisor/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "core/text/control_characters.hpp"
#include "core/text/time_stamp.hpp"
#include "supervisor/log/report.hpp"

namespace vantrel::supervisor {
namespace {
// Guards writes to file descriptor 2.
std::mutex stderr_lock;

void write_stamped(std::string_view body) {
  const std::string stamp = core::format_utc_timestamp(std::chrono::system_clock::now());
  std::string text;
  text.reserve(stamp.size() + body.size() + 4);
  text.push_back('[');
  text.append(stamp);
  text.append("] ");
  text.append(body);
  text.push_back('\n');
  std::lock_guard guard(stderr_lock);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_line(std::string_view line) {
  // The lines' own texts are literals without control characters; whatever a client, a
  // server or another program put into one (an id, a path, an error) is written out.
  write_stamped(core::escape_control_characters(line));
}

void log_report(std::string_view report) { write_stamped(report); }

}  // namespace vantrel::supervisor
