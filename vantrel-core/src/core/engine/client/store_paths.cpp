#include "core/engine/client/store_paths.hpp"

#include <algorithm>

#include "core/engine/client/join.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::client {

namespace {

// Code points below 32 and from 127 to 159, read from UTF-8 (U+0080..U+009F are C2 80..9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string with_backslashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_application_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || !unicode::is_ascii_letter(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<std::string> apps_folder_target(std::string_view family_name, std::string_view application_id) {
  if (!is_package_family_name(family_name) || !is_application_id(application_id)) return std::nullopt;
  return "shell:AppsFolder\\" + std::string(family_name) + "!" + std::string(application_id);
}

std::optional<std::string> is_windows_steam_path(std::string_view text) {
  const std::string path = with_backslashes(text);
  constexpr std::string_view suffix = "\\steam.exe";
  if (path.size() < 4 || !unicode::is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return std::nullopt;
  if (path.size() < suffix.size() ||
      !unicode::equals_ascii_ignore_case(std::string_view(path).substr(path.size() - suffix.size()), suffix)) {
    return std::nullopt;
  }
  if (has_control_character(path)) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    if (std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") {
      return std::nullopt;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::string steam_install_dir(const SteamApp& app) {
  return std::string(without_trailing_separators(app.library)) + "\\steamapps\\common\\" + app.install_dir;
}

bool is_plain_relative_path(std::string_view text) {
  if (text.empty() || text.find(':') != std::string_view::npos || text[0] == '/' || text[0] == '\\') return false;
  if (has_control_character(text)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> installed_executable_path(const InstalledPackage& package, std::string_view application_id) {
  auto app = std::find_if(package.apps.begin(), package.apps.end(), [&](const InstalledApp& a) {
    return unicode::equals_ascii_ignore_case(a.id, application_id);
  });
  if (app == package.apps.end() || !is_plain_relative_path(app->executable)) return std::nullopt;
  return std::string(without_trailing_separators(package.install_location)) + "\\" + with_backslashes(app->executable);
}

std::string normalise_windows_path(std::string_view path) {
  std::string out = with_backslashes(path);
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return unicode::to_ascii_lower(out);
}

bool path_inside_folder(std::string_view path, std::string_view folder) {
  const std::string inner = normalise_windows_path(path);
  const std::string outer = normalise_windows_path(folder);
  return !outer.empty() && inner.size() > outer.size() + 1 && inner.starts_with(outer) && inner[outer.size()] == '\\';
}

const InstalledPackage* find_installed_package(const ClientMachine& machine, std::string_view family_name,
                                               std::string_view application_id) {
  for (const InstalledPackage& package : machine.packages) {
    if (package.signature_kind != "Store" || package.excluded || package.install_location.empty() ||
        !unicode::equals_ascii_ignore_case(package.family_name, family_name)) {
      continue;
    }
    const bool lists_app = std::any_of(package.app_ids.begin(), package.app_ids.end(), [&](const std::string& id) {
      return unicode::equals_ascii_ignore_case(id, application_id);
    });
    return lists_app ? &package : nullptr;
  }
  return nullptr;
}

}  // namespace vantrel::core::client
