// The host's restore job in a process of its own that can be stopped dead before a chosen
// step, as a host killed in the middle of a restore:
//
//   restore_job_child SERVER_DIR REPOSITORY CACHE_DIR SNAPSHOT [STEP PATH_END OCCURRENCE]
//
// It rolls the folder back to SNAPSHOT from REPOSITORY (a REST server's address; the
// tests' password) as device "D". Before each step that changes the server folder it
// prints "step STEP PATH"; at the OCCURRENCE-th step named STEP whose path ends with
// PATH_END it kills itself with SIGKILL. It prints the job's events as JSON lines and
// exits 0 once the job has sent its last message.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "game/host/backup/restore_world.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "support/restic_fixture.hpp"

namespace {

namespace reports = vantrel::game::host_reports;
using vantrel::core::json::Value;

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 8) {
    std::fprintf(stderr, "usage: restore_job_child SERVER_DIR REPOSITORY CACHE_DIR SNAPSHOT [STEP PATH_END N]\n");
    return 2;
  }
  if (argc == 8) {
    vantrel::supervisor::restic::set_restore_step_hook(
        [step_name = std::string(argv[5]), path_end = std::string(argv[6]), occurrence = std::atol(argv[7]), seen = 0L](
            std::string_view step, const std::filesystem::path& path) mutable -> std::error_code {
          print_line("step " + std::string(step) + " " + path.string());
          if (step == step_name && path.string().ends_with(path_end) && ++seen == occurrence) {
            ::kill(::getpid(), SIGKILL);
          }
          return {};
        });
  }

  vantrel::game::host_backup::BackupSettings settings;
  settings.config.repo = argv[2];
  settings.config.restic_password = std::string(vantrel::test::test_repository_password);
  settings.restic_path = "restic";
  settings.working_dir = argv[1];
  settings.cache_dir = argv[3];
  reports::RestoreSender sender{
      [](Value event) { print_line(event.dump()); },
      [](std::uint64_t, Value event) { print_line(event.dump()); },
      [](reports::RestoreContinuation) { print_line("result"); },
      [](std::string) { print_line("finished"); },
  };
  reports::restore_world(reports::RestoreJob{std::move(settings), std::move(sender), "s1", "D", "restore",
                                             std::string(argv[4]), Value{{"cmd", "restore"}}, std::nullopt,
                                             reports::HostReports{}, 1});
  // The report threads the job started have nowhere to send to; they are not waited for.
  std::fflush(stdout);
  std::_Exit(0);
}
