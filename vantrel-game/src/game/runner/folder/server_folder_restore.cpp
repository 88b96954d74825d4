#include "game/runner/folder/server_folder_restore.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/unicode.hpp"
#include "game/runner/console_lines.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "supervisor/restic/save_paths_record.hpp"

namespace vantrel::game::runner {

namespace restic = supervisor::restic;

std::expected<void, RunnerError> repair_restore_before_start(const std::filesystem::path& folder,
                                                             const protocol::EventSink& sink,
                                                             std::string_view server_id) {
  auto repaired = restic::repair_interrupted_restore(folder);
  if (!repaired) {
    std::string message = fmt::format(
        "A restore of this server's world was interrupted and what it left could not be put right ({}). "
        "The server was not started, so that it does not run on part of a world.",
        repaired.error().text);
    if (!repaired.error().remedy.empty()) message += " " + repaired.error().remedy;
    return std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, std::move(message)});
  }
  for (const auto& line : restic::restore_repair_lines(*repaired)) {
    emit_host_log_line(sink, server_id, "[Backup] " + line);
  }
  return {};
}

void record_save_paths(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  if (auto written = restic::write_save_paths_record(folder, paths); !written) {
    supervisor::log("The server folder {} cannot record where its game keeps its saves: {}",
                    core::unicode::to_valid_utf8(folder.native()),
                    std::error_code(written.error(), std::system_category()).message());
  }
}

}  // namespace vantrel::game::runner
