// Which jars of a mods folder the system manages and no longer wants: used when a client's
// mods are brought in line with what the server asks for.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantrel::core::minecraft {

// A position in a list of names; `next_matching_jar_name` moves it on.
struct NameListCursor {
  std::vector<std::string>::const_iterator at;
  std::vector<std::string>::const_iterator end;
};

[[nodiscard]] inline NameListCursor name_list_cursor(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// The next name from the cursor, in list order, that ends in ".jar" in any ASCII case, is
// not in `skip` and is in `present` (both exact); the cursor is left after it.
[[nodiscard]] std::optional<std::string> next_matching_jar_name(NameListCursor& cursor,
                                                                const std::unordered_set<std::string>& skip,
                                                                const std::unordered_set<std::string>& present);

}  // namespace vantrel::core::minecraft
