#include "game/host/backup/restore_choice.hpp"

#include "core/unicode.hpp"

namespace vantrel::game::host_reports {

RestoreChoice choose_restore_source(const std::optional<std::string>& requested,
                                    const std::optional<supervisor::restic::ResticSnapshot>& latest,
                                    const std::string& device_id, bool has_world, std::optional<bool> folder_empty,
                                    const std::optional<std::string>& marker_snapshot) {
  if (requested) {
    const auto trimmed = core::unicode::trim_white_space(*requested);
    if (!trimmed.empty()) return RollBack{std::string(trimmed)};
  }
  if (!latest) return NothingToRestore{};
  if (has_world && marker_snapshot == latest->id) return AlreadyRestored{};
  if (latest->hostname != device_id) return RestoreLatest{*latest, RestoreReason::OtherDevice};
  if (folder_empty ? *folder_empty : !has_world) return RestoreLatest{*latest, RestoreReason::EmptyFolder};
  return KeepLocal{};
}

}  // namespace vantrel::game::host_reports
