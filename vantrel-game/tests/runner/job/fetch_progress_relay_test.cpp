#include "game/runner/job/fetch_progress_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/protocol/event.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

namespace progress = supervisor::fetch_progress;
using protocol::Event;
using protocol::SignInPurpose;
using testing::EventCollector;

TEST(FetchProgressRelay, EachReportBecomesOneEventForTheServer) {
  struct Case {
    supervisor::FetchProgress report;
    Event event;
    std::string line;  // as the worker writes it
  };
  const std::vector<Case> cases = {
      {progress::Status{.message = "Unpacking the server.", .phase = "extract"},
       protocol::event::FetchProgress{.server_id = "s1", .phase = "extract", .message = "Unpacking the server."},
       R"({"event":"fetch-progress","serverId":"s1","phase":"extract","message":"Unpacking the server."})"},
      {progress::Bytes{.phase = "download", .received = 512, .total = 2048},
       protocol::event::FetchProgress{.server_id = "s1", .phase = "download", .received = 512, .total = 2048},
       R"({"event":"fetch-progress","serverId":"s1","phase":"download","received":512,"total":2048})"},
      {progress::Bytes{.phase = "download", .received = 7, .total = std::nullopt},
       protocol::event::FetchProgress{.server_id = "s1", .phase = "download", .received = 7},
       R"({"event":"fetch-progress","serverId":"s1","phase":"download","received":7})"},
      {progress::SignInShown{.url = "https://vendor.example/device", .code = "ABCD-EFGH", .expires = 900},
       protocol::event::SignIn{.server_id = "s1",
                               .purpose = SignInPurpose::download,
                               .url = "https://vendor.example/device",
                               .code = "ABCD-EFGH",
                               .expires_in_secs = 900},
       ""},
      {progress::SignedIn{}, protocol::event::SignedIn{.server_id = "s1", .purpose = SignInPurpose::download}, ""},
  };
  for (const Case& c : cases) {
    EventCollector collector;
    relay_fetch_progress(FetchProgressContext{collector.sink(), "s1"}, c.report);
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.event);
    if (!c.line.empty()) {
      EXPECT_EQ(protocol::format_event_line(events[0]), c.line + "\n");
    }
  }
}

}  // namespace
}  // namespace vantrel::game::runner
