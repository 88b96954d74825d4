// The client command's output for the desktop application: one compact JSON line per
// event on standard output (the plan, then what came of a launch), and the plan as
// indented JSON for a person.
#pragma once

#include <expected>
#include <string>

#include "core/engine/client/plan.hpp"
#include "game/client/client_outcome.hpp"

namespace vantrel::game::client {

// The event's line: "client-plan" {plan}, "client-started" {launch, pid},
// "client-not-started" {launch}, "client-failed" {launch, message}.
[[nodiscard]] std::string client_event_line(const ClientOutcome& event);

// Writes the line and a line feed on standard output at once. Error: the text for a
// standard output that cannot be written.
[[nodiscard]] std::expected<void, std::string> write_client_event(const ClientOutcome& event);

// The plan object with two-space indentation, without a final line feed.
[[nodiscard]] std::expected<std::string, std::string> write_client_plan_pretty(const core::client::ClientPlan& plan);

}  // namespace vantrel::game::client
