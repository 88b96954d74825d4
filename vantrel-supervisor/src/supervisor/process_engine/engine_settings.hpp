// How the process engine supervises one run: the stop plan, what makes the
// server count as ready, how its players are followed and how commands reach
// it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "supervisor/process_engine/console/route.hpp"
#include "supervisor/process_engine/stop_plan.hpp"

namespace vantrel::supervisor {

struct EngineSettings {
  StopPlan stop_plan;
  // Absent: the Minecraft ready line. Present: the first console line
  // containing it; present and empty: no line ever makes the server ready.
  std::optional<std::string> ready_marker;
  PresenceRule presence_rule = MinecraftPresence{};
  ConsoleRoute console_route = ConsoleViaStdin{};
  // The run's secrets (non-empty values). The line sink redacts them; the output pumps
  // only make sure that a line too long to keep is never cut inside one of them, which
  // would leave the secret's start in sight.
  std::vector<std::string> console_secrets;
};

// Console "stop" (30 s), terminate (8 s), kill; the Minecraft ready line and
// players; commands on standard input.
[[nodiscard]] EngineSettings default_engine_settings();

// As the default, but the plan is console "stop" (8 s) then kill, with no
// terminate step.
[[nodiscard]] EngineSettings minecraft_engine_settings();

}  // namespace vantrel::supervisor
