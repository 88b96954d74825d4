// Small steps of installing Modrinth mods into a server that the planners share: which
// recorded mod file an earlier loader left in the other mods folder, which jars of the
// folder the system put there and no longer wants, and which request a reply answers.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {

// A recorded "filePath" ("\" read as "/") whose folder is "mods" or "plugins" but not
// `folder_name` and whose rest is one plain jar name; nothing otherwise.
[[nodiscard]] std::optional<std::string> previous_loader_mod_path(std::string_view folder_name,
                                                                  std::string_view recorded_path);

// A position in an ordered set of names; `next_stale_jar_name` moves it on.
struct NameCursor {
  std::set<std::string>::const_iterator at;
  std::set<std::string>::const_iterator end;
};

[[nodiscard]] inline NameCursor name_cursor(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// The next name from the cursor on that ends in ".jar" in any ASCII case, is in neither skip
// set and is in the presence set (all exact); the cursor is left after it.
[[nodiscard]] std::optional<std::string> next_stale_jar_name(NameCursor& cursor,
                                                             const std::set<std::string>& first_skip,
                                                             const std::set<std::string>& second_skip,
                                                             const std::set<std::string>& present);

// A reply paired with what its request was for.
template <class Purpose>
struct MatchedReply {
  Purpose purpose;
  PlannerReply reply;
};

// The reply paired with a copy of what `pending` holds under its key; nothing for a key the
// planner never handed out. `pending` is left as it is.
template <class Purpose>
[[nodiscard]] std::optional<MatchedReply<Purpose>> match_answer_to_request(
    const std::map<std::string, Purpose, std::less<>>& pending, const PlannerReply& reply) {
  const auto found = pending.find(reply.key);
  if (found == pending.end()) return std::nullopt;
  return MatchedReply<Purpose>{found->second, reply};
}

}  // namespace vantrel::core::minecraft
