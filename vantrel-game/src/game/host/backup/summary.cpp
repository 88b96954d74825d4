#include "game/host/backup/summary.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vantrel::game::host_reports {
namespace {

using core::json::Value;

std::uint64_t backup_summary_count(const Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number_unsigned()) return 0;
  return member->get<std::uint64_t>();
}

double backup_summary_seconds(const Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number()) return 0.0;
  return member->get<double>();
}

}  // namespace

std::optional<BackupSummary> read_backup_summary(const std::string& stdout_text) {
  std::size_t start = 0;
  while (start < stdout_text.size()) {
    std::size_t end = stdout_text.find('\n', start);
    if (end == std::string::npos) end = stdout_text.size();
    std::string_view line(stdout_text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const auto object = Value::parse(line, nullptr, false);
    if (!object.is_object()) continue;
    const auto type = object.find("message_type");
    if (type == object.end() || *type != "summary") continue;
    BackupSummary summary;
    if (const auto id = object.find("snapshot_id"); id != object.end() && id->is_string()) {
      summary.snapshot_id = id->get<std::string>();
    }
    summary.data_added = backup_summary_count(object, "data_added");
    summary.total_bytes_processed = backup_summary_count(object, "total_bytes_processed");
    summary.total_duration = backup_summary_seconds(object, "total_duration");
    return summary;
  }
  return std::nullopt;
}

std::int64_t backup_whole_percent(double fraction) {
  if (std::isnan(fraction)) return 0;
  const double percent = std::floor(fraction * 100.0);
  if (percent >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (percent <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(percent);
}

std::string describe_exit_status(std::optional<std::int32_t> code) {
  return code ? fmt::format("exit {}", *code) : std::string("exit unknown");
}

}  // namespace vantrel::game::host_reports
