#include "supervisor/errors/crash_folder.hpp"

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::supervisor::errors {
namespace {

struct CrashFolderSetting {
  std::mutex lock;  // guards `folder`
  std::optional<std::filesystem::path> folder;
};

CrashFolderSetting& crash_folder_setting() {
  static CrashFolderSetting setting;
  return setting;
}

}  // namespace

std::string crash_path_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

core::json::Value set_app_errors_dir(std::string_view base) {
  std::filesystem::path folder = std::filesystem::path(base) / "app-errors";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  {
    auto& setting = crash_folder_setting();
    std::lock_guard guard(setting.lock);
    setting.folder = folder;
  }
  return core::json::Value{{"dir", crash_path_text(folder)}};
}

std::optional<std::filesystem::path> app_errors_dir() {
  auto& setting = crash_folder_setting();
  std::lock_guard guard(setting.lock);
  return setting.folder;
}

std::vector<std::filesystem::path> scan_crash_stash(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return out;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    if (name.size() < 6 || !core::unicode::is_valid_utf8(name)) continue;
    if (!name.starts_with("panic-") && !name.starts_with("stash-")) continue;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace vantrel::supervisor::errors
