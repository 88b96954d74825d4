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

namespace {

// One run of `args`, its lines in the backup log, and one more after a stale lock of this
// computer was cleared.
std::expected<ResticOutput, std::string> forget_run(const ResticConfig& config, const std::vector<std::string>& args,
                                                    std::string_view log_tag, const ResticCancelled& cancelled) {
  const ResticLineCallback to_backup_log = [log_tag](std::string_view line) { log("[backup {}] {}", log_tag, line); };
  auto first = restic_run(config, args, to_backup_log, cancelled);
  if (!first || first->succeeded()) return first;
  auto unlocked = clear_stale_restic_lock(config, *first, log_tag, cancelled);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  if (!*unlocked) return first;
  return restic_run(config, args, to_backup_log, cancelled);
}

}  // namespace

std::expected<ResticOutput, std::string> restic_forget(const ResticConfig& config, const core::backup::Retention& keep,
                                                       std::string_view log_tag, const ResticCancelled& cancelled) {
  return forget_run(config, restic_forget_args(keep), log_tag, cancelled);
}

std::expected<ResticOutput, std::string> restic_forget_snapshot(const ResticConfig& config, std::string_view id,
                                                                std::string_view log_tag,
                                                                const ResticCancelled& cancelled) {
  return forget_run(config, {"forget", "--", std::string(id)}, log_tag, cancelled);
}

}  // namespace vantrel::supervisor::restic
