#include "supervisor/restic/forget.hpp"

#include "supervisor/log.hpp"
#include "supervisor/restic/stale_lock.hpp"

namespace vantrel::supervisor::restic {

std::vector<std::string> restic_forget_args(const core::backup::Retention& keep) {
  std::vector<std::string> args{"forget", "--prune"};
  const auto add = [&args](const char* option, const std::optional<std::uint32_t>& count) {
    if (!count) return;
    args.emplace_back(option);
    args.push_back(std::to_string(*count));
  };
  add("--keep-last", keep.last);
  add("--keep-hourly", keep.hourly);
  add("--keep-daily", keep.daily);
  return args;
}

std::expected<ResticOutput, std::string> restic_forget(const ResticConfig& config, const core::backup::Retention& keep,
                                                       std::string_view log_tag, const ResticCancelled& cancelled) {
  const std::vector<std::string> args = restic_forget_args(keep);
  const ResticLineCallback to_backup_log = [log_tag](std::string_view line) { log("[backup {}] {}", log_tag, line); };
  auto first = restic_run(config, args, to_backup_log, cancelled);
  if (!first || first->succeeded()) return first;
  auto unlocked = clear_stale_restic_lock(config, *first, log_tag, cancelled);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  if (!*unlocked) return first;
  return restic_run(config, args, to_backup_log, cancelled);
}

}  // namespace vantrel::supervisor::restic
