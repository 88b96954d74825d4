#include "game/client/client_event.hpp"

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::client {

namespace {

template <class T>
void add_member(core::json::Node& object, std::string key, const T& value) {
  object.members.push_back({std::move(key), core::json::Node{}});
  core::json::write_value(object.members.back().second, value);
}

void add_node(core::json::Node& object, std::string key, core::json::Node value) {
  object.members.push_back({std::move(key), std::move(value)});
}

core::json::Node event_node(const ClientOutcome& event) {
  core::json::Node object;
  object.kind = core::json::Node::Kind::object;
  if (const auto* plan = std::get_if<client_outcome::Planned>(&event)) {
    add_member(object, "event", std::string("client-plan"));
    add_node(object, "plan", core::client::client_plan_node(plan->plan));
  } else if (const auto* started = std::get_if<client_outcome::Started>(&event)) {
    add_member(object, "event", std::string("client-started"));
    add_node(object, "launch", core::client::client_launch_node(started->launch));
    add_member(object, "pid", started->pid);
  } else if (const auto* not_started = std::get_if<client_outcome::NotStarted>(&event)) {
    add_member(object, "event", std::string("client-not-started"));
    add_node(object, "launch", core::client::client_launch_node(not_started->launch));
  } else {
    const auto& failed = std::get<client_outcome::Failed>(event);
    add_member(object, "event", std::string("client-failed"));
    add_node(object, "launch", core::client::client_launch_node(failed.launch));
    add_member(object, "message", failed.message);
  }
  return object;
}

}  // namespace

std::string client_event_line(const ClientOutcome& event) { return core::json::write_compact(event_node(event)); }

std::expected<void, std::string> write_client_event(const ClientOutcome& event) {
  if (!supervisor::write_all(1, client_event_line(event) + "\n")) {
    return std::unexpected(std::string("Standard output could not be written."));
  }
  return {};
}

std::expected<std::string, std::string> write_client_plan_pretty(const core::client::ClientPlan& plan) {
  return core::json::write_pretty(core::client::client_plan_node(plan));
}

}  // namespace vantrel::game::client
