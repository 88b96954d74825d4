#include "supervisor/restic/restore/steps.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "supervisor/restic/restore/paths.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

std::mutex restore_hook_lock;  // guards restore_hook
// Shared, not copied, at each step: a hook keeps its own count of the steps it saw.
std::shared_ptr<RestoreStepHook> restore_hook;

}  // namespace

std::expected<void, FolderError> journal_step(std::string_view step, const fs::path& path) {
  if (const std::error_code failed = restore_step(step, path)) {
    return std::unexpected(folder_error(failed, fmt::format("cannot {} {}", step, folder_path_text(path))));
  }
  return {};
}

std::expected<void, FolderError> journal_remove(std::string_view step, const fs::path& path) {
  if (!journal_examine(path)) return {};
  if (auto stepped = journal_step(step, path); !stepped) return stepped;
  return restore_remove_tree(path);
}

void set_restore_step_hook(RestoreStepHook hook) {
  std::lock_guard guard(restore_hook_lock);
  restore_hook = hook ? std::make_shared<RestoreStepHook>(std::move(hook)) : nullptr;
}

std::error_code restore_step(std::string_view step, const fs::path& path) {
  std::shared_ptr<RestoreStepHook> hook;
  {
    std::lock_guard guard(restore_hook_lock);
    hook = restore_hook;
  }
  if (!hook) return {};
  return (*hook)(step, path);
}

}  // namespace vantrel::supervisor::restic
