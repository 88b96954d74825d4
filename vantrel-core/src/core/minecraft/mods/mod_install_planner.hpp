// The planner of Modrinth mod installs into a server: from the requested projects and what
// the server folder and its loader record hold, the lookups and downloads to make and, at
// the end, what was installed, what failed and why, which jars to remove, which jars an
// earlier loader left in the other folder, and the new "mods" records. It performs no input
// or output: its driver performs every request of a step and calls it again with one reply
// per request, until the plan is done. Required dependencies are followed, each looked up
// at most once per run.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {

// The first step. Never fails: every problem ends as a failed mod or a missing plan item.
[[nodiscard]] ModPlanStep plan_mod_installs(ModPlanInput input);

// The next step, from the replies to the last step's requests (in any order; replies with
// keys the step did not hand out are ignored, and a request without a reply is forgotten).
[[nodiscard]] ModPlanStep resolve_mod_versions(ModPlanner planner, const std::vector<PlannerReply>& replies);

// ["a","b"] with JSON escapes and no spaces.
[[nodiscard]] std::string json_string_array_text(const std::vector<std::string>& items);

// `api_base` + "/project/{project}/version?game_versions=[…]&loaders=[…]", encoded.
[[nodiscard]] std::string project_versions_request(std::string_view api_base, std::string_view project,
                                                   std::string_view mc_version, std::string_view loader);

// "project" or "project:version" entries: trimmed, the project in ASCII lower case; empty
// and excluded projects left out, duplicates kept.
[[nodiscard]] std::vector<ModEntry> parse_mod_entries(const std::vector<std::string>& entries,
                                                      const std::set<std::string>& excluded);

}  // namespace vantrel::core::minecraft
