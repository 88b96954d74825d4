#include "game/host/backup/backup_repository.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/unicode.hpp"
#include "game/host/reports/report_timing.hpp"
#include "game/runner/job/stop_wait.hpp"
#include "supervisor/restic/output_text.hpp"
#include "supervisor/restic/repository_retry.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace restic = supervisor::restic;

}  // namespace

restic::ResticConfig make_restic_config(const host_backup::BackupSettings& settings) {
  restic::ResticConfig config;
  config.program = settings.restic_path;
  config.repository = settings.config.repo;
  // restic knows its REST back end only as "rest:" in small letters (the scheme after it
  // in any case), while the service's address is taken in any case: restic is given the
  // form it reads.
  if (restic::restic_repository_accepted(config.repository)) {
    constexpr std::size_t prefix = std::string_view("rest:https://").size();
    for (std::size_t i = 0; i < prefix; ++i) config.repository[i] = core::unicode::to_ascii_lower(config.repository[i]);
  }
  config.password = settings.config.restic_password;
  config.cache_dir = settings.cache_dir;
  config.retry_limit = repository_retry_limit();
  char name[256] = {};
  if (::gethostname(name, sizeof name) == 0) {
    config.host_name = core::unicode::to_valid_utf8(std::string_view(name, ::strnlen(name, sizeof name)));
  }
  return config;
}

bool credential_pause(const BackupJob& job) {
  return !runner::sleep_until_or_stopped(*job.cancel, report_timing().credential_wait);
}

std::expected<bool, std::variant<RepositoryCheckFailed, RepositoryCheckCancelled>> ensure_backup_repository(
    const BackupJob& job, const restic::ResticConfig& config) {
  using Ended = std::unexpected<std::variant<RepositoryCheckFailed, RepositoryCheckCancelled>>;
  const auto failed = [](std::string error) { return Ended(RepositoryCheckFailed{std::move(error), std::nullopt}); };
  const auto cancelled = [&] { return backup_cancel_raised(job); };
  // A run that gave up on the repository has failed, whatever asked the backup to stop while
  // restic ended: why it failed says more than the stop.
  const auto given_up = [](const auto& run) { return !run && restic::restic_retry_text(run.error()); };
  for (int waits = 0;; ++waits) {
    auto cat = restic::restic_run(config, {"cat", "config"}, restic::restic_ignore_line, cancelled);
    if (cancelled() && !given_up(cat)) return Ended(RepositoryCheckCancelled{});
    if (!cat) return failed(cat.error());
    if (cat->succeeded()) return false;
    auto init = restic::restic_run(
        config, {"init"}, [&](std::string_view line) { backup_stderr_line(job, line); }, cancelled);
    if (cancelled() && !given_up(init)) return Ended(RepositoryCheckCancelled{});
    if (!init) return failed(init.error());
    if (init->succeeded()) return true;
    if (init->stderr_text.find("already initialized") != std::string::npos ||
        init->stderr_text.find("already exists") != std::string::npos) {
      return false;
    }
    const std::string init_failed = "restic init failed: " + restic::restic_failure_text(*init);
    if (init->end_signal) {
      return Ended(RepositoryCheckFailed{init_failed, std::string(kResticEndedWithoutAWord)});
    }
    if (waits >= kBackupCredentialWaits) return failed(init_failed);
    if (!restic::restic_output_unauthorized(cat->stderr_text + "\n" + init->stderr_text)) return failed(init_failed);
    backup_stderr_line(job, "Waiting for backup credentials to activate (401); retrying...");
    if (!credential_pause(job)) return Ended(RepositoryCheckCancelled{});
  }
}

void unlock_backup_repository(const BackupJob& job, const restic::ResticConfig& config) {
  (void)restic::restic_run(config, {"unlock"}, restic::restic_ignore_line, [&] { return backup_cancel_raised(job); });
}

}  // namespace vantrel::game::host_reports
