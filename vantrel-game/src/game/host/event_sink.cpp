#include "game/host/event_sink.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"

namespace vantrel::game::host {

namespace json = core::json;

json::Value event_value(const protocol::Event& event) {
  json::Node node;
  protocol::event::write_value(node, event);
  // The value keeps its members in a sorted map, so the declared order goes here.
  return json::to_value(std::move(node));
}

protocol::EventSink new_host_event_sink(HostPost post, std::shared_ptr<RoutingSlot> slot) {
  return protocol::EventSink([post = std::move(post), slot = std::move(slot)](protocol::Event event) {
    // Held for the whole call, so that the host's setting and clearing of the slot
    // decides which request an event belongs to.
    std::lock_guard lock(slot->mutex);
    if (!slot->client) return;
    json::Value value;
    try {
      value = event_value(event);
    } catch (const std::exception&) {
      return;  // an event that cannot be described is dropped; there is no stand-in line here
    }
    // A post that fails means the host loop has ended; the event goes with it.
    (void)post(ClientEvent{*slot->client, json::Box(std::move(value))});
  });
}

}  // namespace vantrel::game::host
