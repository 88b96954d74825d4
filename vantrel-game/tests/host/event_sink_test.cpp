#include "game/host/event_sink.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::game::host {
namespace {

using protocol::Event;
namespace event = protocol::event;

// Stands in for the host loop: keeps what was posted, as the lines the host writes.
struct FakeLoop {
  std::mutex mutex;  // guards `posted` and `open`
  std::vector<std::pair<ClientId, std::string>> posted;
  bool open = true;

  HostPost sender() {
    return [this](ClientEvent message) {
      std::lock_guard lock(mutex);
      if (!open) return false;
      posted.emplace_back(message.client, core::json::write_compact(message.event.get()));
      return true;
    };
  }
};

void route_to(RoutingSlot& slot, std::optional<ClientId> client) {
  std::lock_guard lock(slot.mutex);
  slot.client = client;
}

TEST(HostEventSink, SendsEachEventToTheClientInTheSlotWithSortedKeys) {
  FakeLoop loop;
  auto slot = std::make_shared<RoutingSlot>();
  auto sink = new_host_event_sink(loop.sender(), slot);

  route_to(*slot, 7);
  sink(event::Error{"s", "descriptor_invalid", "Bad.", "r"});
  route_to(*slot, 9);
  sink(event::ExtensionStatus{"hytale", true, {}, false, "q"});
  route_to(*slot, std::nullopt);

  ASSERT_EQ(loop.posted.size(), 2u);
  EXPECT_EQ(loop.posted[0].first, 7u);
  EXPECT_EQ(loop.posted[0].second,
            R"({"code":"descriptor_invalid","event":"error","message":"Bad.","reqId":"r","serverId":"s"})");
  EXPECT_EQ(loop.posted[1].first, 9u);
  EXPECT_EQ(loop.posted[1].second,
            R"({"event":"extension-status","extension":"hytale","lapsed":false,"reqId":"q","signedIn":true})");
}

TEST(HostEventSink, ValuesHaveTheKeysAndValuesOfTheWorkerLine) {
  struct Case {
    Event event;
    std::string value;
  };
  const std::vector<Case> cases = {
      {event::Players{"s", 1, {}, {{"Steve", {}, {}}}},
       R"({"count":1,"event":"players","players":[{"name":"Steve"}],"serverId":"s"})"},
      {event::Stats{"s", 5, std::numeric_limits<double>::quiet_NaN()},
       R"({"cpuSeconds":null,"event":"stats","rssKb":5,"serverId":"s"})"},
      {event::Stats{"s", 5, 2.0}, R"({"cpuSeconds":2.0,"event":"stats","rssKb":5,"serverId":"s"})"},
      {event::ServerPorts{"s", {}}, R"({"event":"server-ports","ports":{},"serverId":"s"})"},
      {event::ServerStopped{"s", -1}, R"({"code":-1,"event":"server-stopped","serverId":"s"})"},
      {event::ShutdownComplete{}, R"({"event":"shutdown-complete"})"},
  };
  for (const auto& c : cases) {
    core::json::Value v = event_value(c.event);
    EXPECT_EQ(core::json::write_compact(v), c.value);
  }
  EXPECT_TRUE(event_value(event::Stats{"s", 5, std::numeric_limits<double>::infinity()})["cpuSeconds"].is_null());
  EXPECT_TRUE(event_value(event::Stats{"s", 5, 2.0})["cpuSeconds"].is_number_float());
}

TEST(HostEventSink, AnEventOutsideARequestReachesNoClient) {
  FakeLoop loop;
  auto slot = std::make_shared<RoutingSlot>();
  auto sink = new_host_event_sink(loop.sender(), slot);
  sink(event::ServerStarted{"s"});
  std::thread late([sink] { sink(event::ServerStarted{"t"}); });
  late.join();
  EXPECT_TRUE(loop.posted.empty());
}

TEST(HostEventSink, AnEndedHostLoopDropsTheEvent) {
  FakeLoop loop;
  loop.open = false;
  auto slot = std::make_shared<RoutingSlot>();
  auto sink = new_host_event_sink(loop.sender(), slot);
  route_to(*slot, 1);
  sink(event::ServerStarted{"s"});
  EXPECT_TRUE(loop.posted.empty());
}

}  // namespace
}  // namespace vantrel::game::host
