#include "game/host/workers/server_stats.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

const StatsClock::time_point t0 = StatsClock::now();

std::string joined(std::string_view name) {
  return "[12:00:00] [Server thread/INFO]: " + std::string(name) + " joined the game";
}
std::string left(std::string_view name) {
  return "[12:00:00] [Server thread/INFO]: " + std::string(name) + " left the game";
}

ServerStats stats_of(TrackingKind kind) {
  ServerStats stats;
  stats.tracking.kind = kind;
  return stats;
}

TEST(ServerStats, TheStartRequestDecidesHowPlayersAreLearnt) {
  struct Case {
    std::string name;
    Value request;
    std::optional<TrackingKind> kind;
    std::uint8_t loader = 0;
    std::optional<bool> online = std::nullopt;
  };
  const Value probe{{"cmd", "start-minecraft"}};
  const auto with = [&](Value extra) {
    Value request = probe;
    request.update(extra);
    return request;
  };
  const std::vector<Case> cases = {
      {"a game", Value{{"cmd", "start"}}, TrackingKind::reported},
      {"fetch", Value{{"cmd", "fetch"}}, std::nullopt},
      {"no command", Value::object(), std::nullopt},
      {"bedrock program", with({{"exePath", "/srv/BEDROCK_SERVER.exe"}}), TrackingKind::bedrock_console},
      {"java program", with({{"exePath", "/srv/start.sh"}}), TrackingKind::java_console},
      {"exePath not a text", with({{"exePath", 3}}), TrackingKind::probe},
      {"no loader", probe, TrackingKind::probe, 0},
      {"paper", with({{"install", {{"loader", "paper"}}}}), TrackingKind::probe, 1},
      {"spigot", with({{"install", {{"loader", "spigot"}}}}), TrackingKind::probe, 1},
      {"bukkit", with({{"install", {{"loader", "bukkit"}}}}), TrackingKind::probe, 1},
      {"fabric", with({{"install", {{"loader", "fabric"}}}}), TrackingKind::probe, 2},
      {"quilt", with({{"install", {{"loader", "quilt"}}}}), TrackingKind::probe, 3},
      {"neoforge", with({{"install", {{"loader", "neoforge"}}}}), TrackingKind::probe, 4},
      {"forge", with({{"install", {{"loader", "forge"}}}}), TrackingKind::probe, 5},
      {"unknown loader", with({{"install", {{"loader", "sponge"}}}}), TrackingKind::probe, 0},
      {"online",
       with(Value::parse(R"({"files":{"serverProperties":[["motd","x"],["online-mode"],["online-mode","true"]]}})")),
       TrackingKind::probe, 0, true},
      {"offline",
       with(Value::parse(R"({"files":{"serverProperties":[["online-mode","TRUE"],["online-mode","true"]]}})")),
       TrackingKind::probe, 0, false},
      {"not a text", with(Value::parse(R"({"files":{"serverProperties":[["online-mode",true]]}})")),
       TrackingKind::probe, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stats = make_server_stats(c.request);
    ASSERT_EQ(stats.has_value(), c.kind.has_value());
    if (!stats) continue;
    EXPECT_EQ(stats->tracking.kind, *c.kind);
    EXPECT_EQ(stats->loader_kind, c.loader);
    EXPECT_EQ(stats->online_mode, c.online);
    EXPECT_FALSE(stats->probe_due || stats->latest || stats->baseline || stats->started_at || stats->probe);
  }
}

TEST(ServerStats, JavaConsolePlayersAreKeptOncePerNameIgnoringCase) {
  auto stats = stats_of(TrackingKind::java_console);
  track_online_players(stats, joined("Steve"), t0);
  track_online_players(stats, joined("steve"), t0);
  track_online_players(
      stats, "[12:00:01] [Server thread/INFO]: Alex[/127.0.0.1:5000] logged in with entity id 7 at (0, 64, 0)", t0);
  EXPECT_EQ(stats.tracking.java_names, (std::vector<std::string>{"Steve", "Alex"}));
  EXPECT_EQ(stats.probe_due, t0 + 1s);

  stats.probe_due = t0 + 60s;
  track_online_players(stats, left("STEVE"), t0 + 2s);
  EXPECT_EQ(stats.tracking.java_names, std::vector<std::string>{"Alex"});
  EXPECT_EQ(stats.probe_due, t0 + 3s);
  // A leave of nobody known still asks for a report; other lines change nothing.
  stats.probe_due.reset();
  track_online_players(stats, left("Nobody"), t0 + 4s);
  EXPECT_EQ(stats.probe_due, t0 + 5s);
  stats.probe_due.reset();
  track_online_players(stats, "[12:00:02] [Server thread/INFO]: Done (3.2s)!", t0);
  EXPECT_FALSE(stats.probe_due);
}

TEST(ServerStats, ProbedServersOnlyBringTheirReportForward) {
  auto stats = stats_of(TrackingKind::probe);
  stats.probe_due = t0 + 60s;
  track_online_players(stats, joined("Steve"), t0);
  EXPECT_EQ(stats.probe_due, t0 + 1s);
  track_online_players(stats, joined("Alex"), t0 + 500ms);
  EXPECT_EQ(stats.probe_due, t0 + 1s);
  EXPECT_TRUE(stats.tracking.java_names.empty());
}

TEST(ServerStats, BedrockPlayersAreKeptPerIdentity) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<BedrockPlayer> players;
    bool pulled = true;  // the report was brought forward
  };
  const std::string at = "[2024-01-01 12:00:00:000 INFO] ";
  const std::vector<Case> cases = {
      {"xuid and further fields", {at + "Player connected: Steve, xuid: 2535, pfid: abc"}, {{"Steve", "2535"}}},
      {"empty xuid", {at + "Player connected: Alex, xuid:  \r"}, {{"Alex", ""}}},
      {"empty xuid leaves by name",
       {at + "Player connected: Alex, xuid:", at + "Player disconnected: Alex, xuid:"},
       {}},
      {"xuid not digits", {at + "Player connected: Alex, xuid: 12a"}, {}, false},
      {"no xuid marker", {at + "Player connected: Alex"}, {}, false},
      {"empty name", {at + "Player connected: , xuid: 1"}, {}, false},
      {"same name, two xuids",
       {at + "Player connected: Sam, xuid: 1", at + "Player connected: Sam, xuid: 2"},
       {{"Sam", "1"}, {"Sam", "2"}}},
      {"reconnect under a new name",
       {at + "Player connected: Old, xuid: 9", at + "Player connected: Other, xuid: 8",
        at + "Player connected: New, xuid: 9"},
       {{"Other", "8"}, {"New", "9"}}},
      {"name with the marker in it", {at + "Player connected: a, xuid: b, xuid: 5"}, {{"a, xuid: b", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = stats_of(TrackingKind::bedrock_console);
    for (const auto& line : c.lines) track_online_players(stats, line, t0);
    EXPECT_EQ(stats.tracking.bedrock_players, c.players);
    EXPECT_EQ(stats.probe_due.has_value(), c.pulled);
  }
}

TEST(ServerStats, ReportedPlayersPullTheReportOnlyWhenSomethingChanged) {
  auto stats = stats_of(TrackingKind::reported);
  const Value event{{"event", "players"},
                    {"count", 2},
                    {"players",
                     {{{"name", "A"}, {"platform", "steam"}, {"platformId", "76"}},
                      {{"name", 5}},
                      "x",
                      {{"name", "B"}, {"platform", 3}}}}};
  record_reported_players(stats, event, t0);
  ASSERT_TRUE(stats.tracking.reported_players);
  EXPECT_EQ(stats.tracking.reported_count, 2u);
  EXPECT_EQ(*stats.tracking.reported_players,
            (std::vector<OnlinePlayer>{{"A", std::nullopt, "steam", std::nullopt, "76"},
                                       {"B", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(stats.probe_due, t0 + 1s);

  stats.probe_due.reset();
  record_reported_players(stats, event, t0 + 5s);
  EXPECT_FALSE(stats.probe_due);
  Value recounted = event;
  recounted["count"] = 3;
  record_reported_players(stats, recounted, t0 + 5s);
  EXPECT_EQ(stats.probe_due, t0 + 6s);
  record_reported_players(stats, Value{{"count", -1}, {"players", "none"}}, t0 + 5s);
  EXPECT_EQ(stats.tracking.reported_count, 0u);
  EXPECT_TRUE(stats.tracking.reported_players->empty());

  // Other kinds keep no reported list.
  auto console = stats_of(TrackingKind::java_console);
  record_reported_players(console, event, t0);
  EXPECT_FALSE(console.tracking.reported_players);
  EXPECT_FALSE(console.probe_due);
}

TEST(ServerStats, TheSecondSampleMakesTheFirstTheBaseline) {
  auto stats = stats_of(TrackingKind::reported);
  record_process_sample(stats, 100, 1.5);
  EXPECT_FALSE(stats.baseline);
  ASSERT_TRUE(stats.latest);
  const ProcessSample first = *stats.latest;
  EXPECT_EQ(first.rss_kb, 100u);
  EXPECT_GT(first.at_ms, 1'600'000'000'000u);
  record_process_sample(stats, 200, 2.5);
  EXPECT_EQ(stats.baseline, first);
  EXPECT_EQ(stats.latest->rss_kb, 200u);
  record_process_sample(stats, 300, 3.5);
  EXPECT_EQ(stats.baseline, first);  // the window's start stays until a report moves it
}

TEST(ServerStats, TheHostsOwnConsoleAnswersAreConsumed) {
  auto stats = stats_of(TrackingKind::probe);
  EXPECT_TRUE(answer_host_stats_query(stats, "host-stats-list", "late"));
  EXPECT_TRUE(answer_host_stats_query(stats, "host-stats-age", "late"));
  EXPECT_FALSE(answer_host_stats_query(stats, "device-1", "x"));
  EXPECT_FALSE(stats.probe);

  stats.probe = StatsProbe{std::nullopt, std::nullopt, t0};
  EXPECT_TRUE(answer_host_stats_query(stats, "host-stats-list", "first"));
  EXPECT_TRUE(answer_host_stats_query(stats, "host-stats-list", "There are 0 of a max of 20 players online: "));
  EXPECT_TRUE(answer_host_stats_query(stats, "host-stats-age", "The time is 24000"));
  EXPECT_FALSE(answer_host_stats_query(stats, "c1", "x"));
  EXPECT_EQ(stats.probe->list_answer, "There are 0 of a max of 20 players online: ");
  EXPECT_EQ(stats.probe->age_answer, "The time is 24000");
}

}  // namespace
}  // namespace vantrel::game::host
