#include "supervisor/restic/progress.hpp"

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "supervisor/restic/repository/retry.hpp"

namespace vantrel::supervisor::restic {
namespace {

std::uint64_t restic_progress_count(const core::json::Value& status, const char* key) {
  auto found = status.find(key);
  if (found == status.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

ResticLineCallback parse_restic_progress(ResticProgressCallback on_progress, ResticLineCallback on_plain_line) {
  return [on_progress = std::move(on_progress), on_plain_line = std::move(on_plain_line)](std::string_view line) {
    if (line.empty() || line.front() != '{') {
      on_plain_line(line);
      return;
    }
    auto parsed = core::json::parse_value(line);
    if (!parsed || !parsed->is_object()) return;
    auto type = parsed->find("message_type");
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "status") return;

    ResticProgress progress;
    auto percent = parsed->find("percent_done");
    if (percent != parsed->end() && percent->is_number()) progress.fraction = percent->get<double>();
    progress.bytes_done = restic_progress_count(*parsed, "bytes_done");
    progress.bytes_total = restic_progress_count(*parsed, "total_bytes");
    on_progress(progress);
  };
}

bool ResticOwnWork::moved(std::string_view line) {
  if (line.empty() || parse_restic_retry(line) || restic_retry_succeeded(line)) return false;
  if (line.front() != '{') return true;
  auto parsed = core::json::parse_value(line);
  if (!parsed || !parsed->is_object()) return true;
  const auto type = parsed->find("message_type");
  if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "status") return true;
  // restic says how long it has run every second, whether or not it gets anywhere.
  parsed->erase("seconds_elapsed");
  parsed->erase("seconds_remaining");
  std::string status = parsed->dump();
  if (status == last_status_) return false;
  last_status_ = std::move(status);
  return true;
}

}  // namespace vantrel::supervisor::restic
