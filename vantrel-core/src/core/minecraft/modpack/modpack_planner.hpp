// The modpack planner: which of a modpack's mods a Minecraft server gets. A step machine
// without input or output of its own; each step hands back Modrinth API requests with the
// state to resume from, or the finished plan. It asks Modrinth which projects the pack's
// files belong to (one hash lookup), which of those projects are client-only (batches of
// 100), and identifies the jars among the pack's overrides by their own metadata and a
// search; then it filters the files by what it learned and by the user's exclusions. A
// request that fails only means less is known. At most four batches are asked per run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {

// The first step: one hash lookup (POST "/version_files") when any file has a SHA-512,
// else the plan at once.
[[nodiscard]] ModpackStep lookup_modpack_files(ModpackFilesInput input);

// The next step from the replies to the last step's requests, by the state's phase.
[[nodiscard]] ModpackStep resolve_modpack_dependencies(ModpackPlanState state,
                                                       const std::vector<PlannerReply>& replies);

// The last step: the plan from everything learned.
[[nodiscard]] ModpackPlan filter_modpack_files(ModpackPlanState state);

// Phase 2's requests, searches for the override jars Modrinth did not recognise; the
// dependency searches when there are none.
[[nodiscard]] ModpackStep search_override_projects(ModpackPlanState state);

// Phase 3's requests, searches for what the server-side override jars require; the plan
// when there is nothing to ask.
[[nodiscard]] ModpackStep search_override_step(ModpackPlanState state);

// ASCII letters lower-cased and only a-z and 0-9 kept: "Sodium Extra" and "sodium_extra"
// name one project.
[[nodiscard]] std::string normalized_project_name(std::string_view text);

}  // namespace vantrel::core::minecraft
