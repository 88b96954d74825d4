// The steps of a restore and of its repair that change the server folder, each of which a
// test can fail as the system's own error would.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::supervisor::restic {

// Test seam: a function called before every step that changes the server folder, with the
// step's name ("journal", "stage", "set aside", "place", "drop link", "clean", "undo") and
// the path it changes; an error it returns fails that step as the system's own would.
// Only tests set it.
using RestoreStepHook = std::function<std::error_code(std::string_view step, const std::filesystem::path& path)>;
void set_restore_step_hook(RestoreStepHook hook);
[[nodiscard]] std::error_code restore_step(std::string_view step, const std::filesystem::path& path);

// The step's hook consulted: its error, as a FolderError naming the step and the path.
std::expected<void, FolderError> journal_step(std::string_view step, const std::filesystem::path& path);

// What stands at the path removed (restore_remove_tree) once the step is allowed; nothing
// there is success.
std::expected<void, FolderError> journal_remove(std::string_view step, const std::filesystem::path& path);

}  // namespace vantrel::supervisor::restic
