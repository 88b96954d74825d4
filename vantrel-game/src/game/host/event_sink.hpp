// The event sink of the runner state that lives inside the host daemon: each event
// becomes a JSON value and goes to the host loop for the one client whose request the
// host is handling at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json/box.hpp"
#include "core/json/value.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"

namespace vantrel::game::host {

// The host's number for one connected client.
using ClientId = std::uint64_t;

// Which client the embedded runner state is answering. The host sets it before it hands
// a request to that runner state and clears it when the handler returns; an event that
// arrives while it is empty belongs to no request and is dropped.
struct RoutingSlot {
  std::mutex mutex;  // guards `client`
  std::optional<ClientId> client;
};

// The host loop's message that carries one event to one client.
struct ClientEvent {
  ClientId client = 0;
  core::json::Box event;  // an object whose members are in ascending byte order of their keys
};

// The sending end of the host loop's channel; false once the loop has ended.
using HostPost = std::function<bool(ClientEvent)>;

// The event as a JSON object with exactly the keys and values of its line, members in
// ascending byte order of their keys; a `cpuSeconds` that is not finite is null.
[[nodiscard]] core::json::Value event_value(const protocol::Event& event);

[[nodiscard]] protocol::EventSink new_host_event_sink(HostPost post, std::shared_ptr<RoutingSlot> slot);

}  // namespace vantrel::game::host
