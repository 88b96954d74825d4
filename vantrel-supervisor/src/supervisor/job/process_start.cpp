#include "supervisor/job/process_start.hpp"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text/decimal_number.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/job/process.hpp"

namespace vantrel::supervisor {
namespace {

// The "btime" line of /proc/stat: the boot, in whole seconds since 1970.
std::optional<std::uint64_t> boot_seconds() {
  auto stat = read_whole_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  constexpr std::string_view kBootLine = "\nbtime ";
  const std::size_t at = text.find(kBootLine);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kBootLine.size());
  return core::parse_decimal(text.substr(0, text.find('\n')));
}

}  // namespace

std::optional<ProcessStart> read_process_start(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_whole_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The state is field 3 of the text, the kernel's flags field 9, the start in clock ticks
  // after the boot field 22.
  const std::vector<std::string_view> fields = detail::stat_fields_after_name(*stat);
  if (fields.size() < 20) return std::nullopt;
  const auto flags = core::parse_decimal(fields[6]);
  const auto ticks = core::parse_decimal(fields[19]);
  const auto boot = boot_seconds();
  if (!flags || !ticks || !boot) return std::nullopt;
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) per_second = 100;
  const auto since_boot = std::chrono::milliseconds(*ticks * 1000 / static_cast<std::uint64_t>(per_second));
  return ProcessStart{
      .started = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since_boot,
      .ended = fields[0] == "Z" || fields[0] == "X",
      .ticks = *ticks,
      .exiting = (*flags & detail::exiting_task_flag) != 0,
  };
}

}  // namespace vantrel::supervisor
