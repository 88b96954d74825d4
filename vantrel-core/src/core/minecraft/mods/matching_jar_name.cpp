#include "core/minecraft/mods/matching_jar_name.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::optional<std::string> next_matching_jar_name(NameListCursor& cursor, const std::unordered_set<std::string>& skip,
                                                  const std::unordered_set<std::string>& present) {
  while (cursor.at != cursor.end) {
    const std::string& name = *cursor.at++;
    if (!unicode::to_ascii_lower(name).ends_with(".jar")) continue;
    if (skip.contains(name) || !present.contains(name)) continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace vantrel::core::minecraft
