#include "game/protocol/event.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/awkward_lines.hpp"

namespace vantrel::game::protocol {
namespace {

struct LineCase {
  const char* name;
  Event event;
  std::string line;  // without its line feed
};

std::vector<LineCase> line_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"ready", event::Ready{1, "0.1.0", {"runtime-mounts", "extension:hytale"}, "0123456789ab"},
       R"({"event":"ready","protocol":1,"version":"0.1.0","features":["runtime-mounts","extension:hytale"],"build":"0123456789ab"})"},
      {"ready without features", event::Ready{1, "0.1.0", {}, "abcdef012345"},
       R"({"event":"ready","protocol":1,"version":"0.1.0","features":[],"build":"abcdef012345"})"},
      {"fetch-progress with a phase only", event::FetchProgress{"s", "download", {}, {}, {}},
       R"({"event":"fetch-progress","serverId":"s","phase":"download"})"},
      {"fetch-progress in full", event::FetchProgress{"s", "download", 512, 18446744073709551615ULL, "Downloading"},
       R"({"event":"fetch-progress","serverId":"s","phase":"download","received":512,"total":18446744073709551615,"message":"Downloading"})"},
      {"fetch-progress with a message only", event::FetchProgress{"s", "extract", {}, {}, "Unpacking"},
       R"({"event":"fetch-progress","serverId":"s","phase":"extract","message":"Unpacking"})"},
      {"fetch-complete", event::FetchComplete{"s", "/r/game", "b1"},
       R"({"event":"fetch-complete","serverId":"s","runtimeDir":"/r/game","buildId":"b1"})"},
      {"server-log", event::ServerLog{"s", "Done (3.2s)!", "stdout"},
       R"({"event":"server-log","serverId":"s","line":"Done (3.2s)!","stream":"stdout"})"},
      {"server-log escapes control bytes and keeps the rest",
       event::ServerLog{"s", "a\tb\nc\x1b[0m\r\b\f\x01\x7f \"q\" \\ / é 世界 😀", "stderr"},
       "{\"event\":\"server-log\",\"serverId\":\"s\",\"line\":\"a\\tb\\nc\\u001b[0m\\r\\b\\f\\u0001\x7f \\\"q\\\" \\\\ "
       "/ "
       "é 世界 😀\",\"stream\":\"stderr\"}"},
      {"server-ports in byte order of names", event::ServerPorts{"s", {{"query", 27016}, {"game", 27015}, {"Z", 1}}},
       R"({"event":"server-ports","serverId":"s","ports":{"Z":1,"game":27015,"query":27016}})"},
      {"server-ports empty", event::ServerPorts{"s", {}}, R"({"event":"server-ports","serverId":"s","ports":{}})"},
      {"server-started", event::ServerStarted{"s"}, R"({"event":"server-started","serverId":"s"})"},
      {"tunnel-started", event::TunnelStarted{"s"}, R"({"event":"tunnel-started","serverId":"s"})"},
      {"tunnel-handshake-failed", event::TunnelHandshakeFailed{"s"},
       R"({"event":"tunnel-handshake-failed","serverId":"s"})"},
      {"tunnel-failed", event::TunnelFailed{"s", "The tunnel stopped."},
       R"({"event":"tunnel-failed","serverId":"s","message":"The tunnel stopped."})"},
      {"players without players or limit", event::Players{"s", 0, {}, {}},
       R"({"event":"players","serverId":"s","count":0,"players":[]})"},
      {"players with a limit and details", event::Players{"s", 2, 20, {{"Steve", {}, {}}, {"Alex", "2535", "xbox"}}},
       R"({"event":"players","serverId":"s","count":2,"max":20,"players":[{"name":"Steve"},{"name":"Alex","platformId":"2535","platform":"xbox"}]})"},
      {"stats integral time", event::Stats{"s", 1024, 2.0},
       R"({"event":"stats","serverId":"s","rssKb":1024,"cpuSeconds":2.0})"},
      {"stats zero", event::Stats{"s", 0, 0.0}, R"({"event":"stats","serverId":"s","rssKb":0,"cpuSeconds":0.0})"},
      {"stats fraction", event::Stats{"s", 1, 12.5}, R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":12.5})"},
      {"stats small", event::Stats{"s", 1, 0.001234},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":0.001234})"},
      {"stats smallest plain", event::Stats{"s", 1, 0.00001},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":0.00001})"},
      {"stats tiny", event::Stats{"s", 1, 1e-7}, R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":1e-7})"},
      {"stats huge", event::Stats{"s", 1, 1.234e33},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":1.234e33})"},
      {"stats largest plain", event::Stats{"s", 1, 1e15},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":1000000000000000.0})"},
      {"stats first exponent", event::Stats{"s", 1, 1e16},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":1e16})"},
      {"stats shortest digits", event::Stats{"s", 1, 0.1 + 0.2},
       R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":0.30000000000000004})"},
      {"stats NaN", event::Stats{"s", 1, nan}, R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":null})"},
      {"stats infinite", event::Stats{"s", 1, inf}, R"({"event":"stats","serverId":"s","rssKb":1,"cpuSeconds":null})"},
      {"console-response with request id", event::ConsoleResponse{"s", "r1", "There are 0 players."},
       R"({"event":"console-response","serverId":"s","reqId":"r1","response":"There are 0 players."})"},
      {"console-response without request id", event::ConsoleResponse{"s", {}, ""},
       R"({"event":"console-response","serverId":"s","response":""})"},
      {"server-stopped without code", event::ServerStopped{"s", {}}, R"({"event":"server-stopped","serverId":"s"})"},
      {"server-stopped with code", event::ServerStopped{"s", -1},
       R"({"event":"server-stopped","serverId":"s","code":-1})"},
      {"server-crashed", event::ServerCrashed{"s", 137, {"line 1", "line 2"}},
       R"({"event":"server-crashed","serverId":"s","code":137,"tail":["line 1","line 2"]})"},
      {"server-crashed without code or tail", event::ServerCrashed{"s", {}, {}},
       R"({"event":"server-crashed","serverId":"s","tail":[]})"},
      {"status", event::Status{{{"a", "running"}, {"b", "stopping"}}},
       R"({"event":"status","servers":[{"serverId":"a","state":"running"},{"serverId":"b","state":"stopping"}]})"},
      {"status empty", event::Status{}, R"({"event":"status","servers":[]})"},
      {"error without server", event::Error{{}, "busy", "A job is running.", {}},
       R"({"event":"error","code":"busy","message":"A job is running."})"},
      {"error in full", event::Error{"s", "descriptor_invalid", "Bad.", "r"},
       R"({"event":"error","serverId":"s","code":"descriptor_invalid","message":"Bad.","reqId":"r"})"},
      {"sign-in", event::SignIn{"s", SignInPurpose::download, "https://example.test/device", "ABCD-1234", 900},
       R"({"event":"sign-in","serverId":"s","purpose":"download","url":"https://example.test/device","code":"ABCD-1234","expiresInSecs":900})"},
      {"sign-in without code", event::SignIn{"s", SignInPurpose::server, "https://example.test/", {}, {}},
       R"({"event":"sign-in","serverId":"s","purpose":"server","url":"https://example.test/"})"},
      {"signed-in", event::SignedIn{"s", SignInPurpose::server},
       R"({"event":"signed-in","serverId":"s","purpose":"server"})"},
      {"prompt", event::Prompt{"s", "p1", "choice", "Pick", "Which one?", {{"a", "A"}, {"b", "B"}}},
       R"({"event":"prompt","serverId":"s","promptId":"p1","kind":"choice","title":"Pick","message":"Which one?","options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]})"},
      {"prompt without message or options", event::Prompt{"s", "p1", "info", "Note", {}, {}},
       R"({"event":"prompt","serverId":"s","promptId":"p1","kind":"info","title":"Note","options":[]})"},
      {"prompt-closed", event::PromptClosed{"s", "p1"}, R"({"event":"prompt-closed","serverId":"s","promptId":"p1"})"},
      {"extension-status in full", event::ExtensionStatus{"hytale", true, "player@example.test", false, "r"},
       R"({"event":"extension-status","extension":"hytale","signedIn":true,"account":"player@example.test","lapsed":false,"reqId":"r"})"},
      {"extension-status bare", event::ExtensionStatus{"palworld", {}, {}, {}, {}},
       R"({"event":"extension-status","extension":"palworld"})"},
      {"shutdown-complete", event::ShutdownComplete{}, R"({"event":"shutdown-complete"})"},
  };
}

TEST(EventLine, EveryKindIsWrittenByteExact) {
  for (const auto& c : line_cases()) {
    EXPECT_EQ(format_event_line(c.event), c.line + "\n") << c.name;
  }
}

TEST(EventLine, EveryKindHasACase) {
  std::vector<bool> seen(std::variant_size_v<Event>, false);
  for (const auto& c : line_cases()) seen[c.event.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

// An infinite time is written null and comes back as NaN: both are "no reading".
bool infinite_time(const Event& e) {
  const auto* stats = std::get_if<event::Stats>(&e);
  return stats != nullptr && std::isinf(stats->cpu_seconds);
}

TEST(EventLine, ReadsBackAsTheSameEvent) {
  for (const auto& c : line_cases()) {
    auto back = parse_event_line(format_event_line(c.event));
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    if (infinite_time(c.event)) {
      EXPECT_TRUE(std::isnan(std::get<event::Stats>(*back).cpu_seconds)) << c.name;
    } else {
      EXPECT_EQ(*back, c.event) << c.name;
    }
  }
}

TEST(EventLine, ALineBreakInAValueNeverBreaksTheLine) {
  std::string raw;
  for (int b = 0; b < 256; ++b) raw.push_back(static_cast<char>(b));
  std::string line = format_event_line(event::ServerLog{"s\n", raw, "host\r"});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

// The console's fast path writes `server-log` lines without building the event; for
// every awkward line, server id and stream it writes the event's own line.
TEST(EventLine, ServerLogLinesWrittenDirectlyAreTheEventsOwnLines) {
  for (const auto& [name, text] : testing::awkward_console_lines()) {
    for (const std::string server_id : {"srv-1", "quote\"d \\ id"}) {
      for (const std::string stream : {"stdout", "stderr", "host"}) {
        const event::ServerLog log{server_id, text, stream};
        std::string direct = "prefix";
        append_server_log_line(direct, server_id, text, stream);
        ASSERT_EQ(direct, "prefix" + format_event_line(log)) << name;
        auto back = parse_event_line(std::string_view(direct).substr(6));
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().text();
        EXPECT_EQ(*back, Event(log)) << name;
      }
    }
  }
}

TEST(EventLine, FallbackLineIsAnErrorEventOf99Bytes) {
  EXPECT_EQ(kFallbackEventLine.size(), 99u);
  auto back = parse_event_line(kFallbackEventLine);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, Event(event::Error{{}, "spawn_failed", "Vantrel could not describe what just happened.", {}}));
}

TEST(EventLine, ReadingRefusesWhatAWorkerNeverWrites) {
  for (std::string_view line : {
           R"({"event":"server-started"})",  // no serverId
           R"({"event":"server-started","serverId":"s","serverId":"t"})",
           R"({"event":"no-such-event"})",
           R"({"serverId":"s"})",
           R"(["server-started","s"])",
           R"({"event":"sign-in","serverId":"s","purpose":"Server","url":"u"})",
       }) {
    EXPECT_FALSE(parse_event_line(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace vantrel::game::protocol
