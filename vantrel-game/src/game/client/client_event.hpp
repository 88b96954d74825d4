// The client command's output for the desktop application: one compact JSON line per
// event on standard output (the plan, then what came of a launch), and the plan as
// indented JSON for a person.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/engine/client/plan.hpp"

namespace vantrel::game::client {

namespace client_event {

struct Plan {
  core::client::ClientPlan plan;
};
struct Started {
  core::client::ClientLaunch launch;
  std::uint32_t pid = 0;
};
struct NotStarted {
  core::client::ClientLaunch launch;
};
struct Failed {
  core::client::ClientLaunch launch;
  std::string message;
};

}  // namespace client_event

using ClientEvent =
    std::variant<client_event::Plan, client_event::Started, client_event::NotStarted, client_event::Failed>;

// The event's line: "client-plan" {plan}, "client-started" {launch, pid},
// "client-not-started" {launch}, "client-failed" {launch, message}.
[[nodiscard]] std::string client_event_line(const ClientEvent& event);

// Writes the line and a line feed on standard output at once. Error: the text for a
// standard output that cannot be written.
[[nodiscard]] std::expected<void, std::string> write_client_event(const ClientEvent& event);

// The plan object with two-space indentation, without a final line feed.
[[nodiscard]] std::expected<std::string, std::string> write_client_plan_pretty(const core::client::ClientPlan& plan);

}  // namespace vantrel::game::client
