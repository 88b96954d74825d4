#include "core/minecraft/mods/server_mod_installation.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::optional<std::string> previous_loader_mod_path(std::string_view folder_name, std::string_view recorded_path) {
  std::string path(recorded_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view prefix = std::string_view(path).substr(0, slash);
  const std::string_view rest = std::string_view(path).substr(slash + 1);
  if (rest.empty() || rest == "." || rest == ".." ||
      rest.find_first_of(std::string_view("\0/:", 3)) != std::string_view::npos ||
      !unicode::to_ascii_lower(rest).ends_with(".jar")) {
    return std::nullopt;
  }
  if (prefix != "mods" && prefix != "plugins") return std::nullopt;
  if (prefix == folder_name) return std::nullopt;
  return path;
}

std::optional<std::string> next_stale_jar_name(NameCursor& cursor, const std::set<std::string>& first_skip,
                                               const std::set<std::string>& second_skip,
                                               const std::set<std::string>& present) {
  while (cursor.at != cursor.end) {
    const std::string& name = *cursor.at++;
    if (!unicode::to_ascii_lower(name).ends_with(".jar")) continue;
    if (first_skip.contains(name) || second_skip.contains(name) || !present.contains(name)) continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace vantrel::core::minecraft
