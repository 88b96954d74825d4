#include "game/host/stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "game/host/tick.hpp"
#include "game/host/workers/worker_events.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/loop_harness.hpp"
#include "support/scoped_env.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kStatsPath = "/api/reporting/service-stats/";

TEST(HostStats, ThePeriodIsReadFromTheEnvironmentWithAFallback) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 120},
      {"", 120},
      {"+", 120},
      {"-", 120},
      {"-5", 120},
      {"abc", 120},
      {"3s", 120},
      {" 3", 120},
      {"18446744073709551616", 120},
      {"\xff", 120},
      {"+30", 30},
      {"30", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(host_stats_period_from(text), seconds) << text.value_or("(unset)");
  }
  std::optional<test::ScopedEnv> period(std::in_place, "VANTREL_HOST_STATS_SECS", "+7");
  EXPECT_EQ(host_stats_period(), 7u);
  period.emplace("VANTREL_HOST_STATS_SECS", std::nullopt);
  EXPECT_EQ(host_stats_period(), 120u);

  // A period past the clock's range means never.
  const auto now = StatsClock::now();
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), StatsClock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 30), now + 30s);
}

TEST(HostStats, ProcessorUseIsAShareOfEveryUsableProcessor) {
  const ProcessSample start{100, 10.0, 1'000'000};
  EXPECT_EQ(processor_use(start, ProcessSample{200, 11.5, 1'002'000}, 4), 18.75);
  EXPECT_EQ(processor_use(start, ProcessSample{200, 10.0, 1'002'000}, 1), 0.0);
  EXPECT_EQ(processor_use(start, ProcessSample{200, 9.0, 1'002'000}, 4), std::nullopt);   // a new process tree
  EXPECT_EQ(processor_use(start, ProcessSample{200, 11.0, 1'000'000}, 4), std::nullopt);  // no time between
  EXPECT_EQ(processor_use(start, ProcessSample{200, 11.0, 999'000}, 4), std::nullopt);
  EXPECT_EQ(processor_use(start, ProcessSample{200, 11.0, 1'002'000}, 0), std::nullopt);

  struct Quota {
    std::string cpu_max;
    std::uint32_t processors;
  };
  for (const Quota& q :
       {Quota{"max 100000\n", 8}, Quota{"200000 100000\n", 2}, Quota{"150000 100000", 2}, Quota{"50000 100000", 1},
        Quota{"1600000 100000", 8}, Quota{"", 8}, Quota{"x 1", 8}, Quota{"100 0", 8}}) {
    EXPECT_EQ(processors_within_quota(8, q.cpu_max), q.processors) << q.cpu_max;
  }
  const auto processors = usable_processor_count();
  EXPECT_GE(processors, 1u);
  EXPECT_LE(processors, std::thread::hardware_concurrency());
}

TEST(HostStats, BedrockPlayersAreKnownByAUuidMadeFromTheirXuid) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2535", "00000000-0000-0000-0000-0000000009e7"},
      {"0", "00000000-0000-0000-0000-000000000000"},
      {"18446744073709551615", "00000000-0000-0000-ffff-ffffffffffff"},
      {"2535000000000000000000000", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [xuid, uuid] : cases) EXPECT_EQ(bedrock_player_uuid(xuid), uuid) << xuid;
}

// One running server fed through a pipe, reporting to a local web service.
struct StatsHarness : test::LoopHarness {
  test::HttpFixture service;
  supervisor::unique_fd worker_output;
  const StatsClock::time_point t0 = StatsClock::now();

  explicit StatsHarness(Value start_request) {
    service.route(std::string(kStatsPath),
                  [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    worker_output = supervisor::unique_fd(ends[0]);
    ServerRecord& record = state.servers["s1"];
    record.run_state = "running";
    record.spawned_at = t0;
    record.input.pipe = supervisor::unique_fd(ends[1]);
    record.stats = make_server_stats(start_request);
    {
      std::lock_guard guard(state.reports.device_id->lock);
      state.reports.device_id->value = "D";
    }
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value = host_reports::ApiCredentials{service.url(""), "device-token", std::nullopt};
  }

  ServerStats& stats() { return *state.servers["s1"].stats; }
  void step(StatsClock::duration after) { report_host_stats(state, t0 + after); }
  void worker_says(Value event) { handle_worker_event(state, "s1", 0, std::move(event), t0); }

  std::vector<Value> sent_to_worker() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(worker_output.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    std::vector<Value> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(Value::parse(text.substr(at, end - at)));
    }
    return lines;
  }

  // The bodies of the reports that arrived, once `count` have.
  std::vector<Value> reports(std::size_t count) {
    EXPECT_TRUE(test::eventually([&] { return service.requests_to(kStatsPath).size() >= count; }));
    std::vector<Value> bodies;
    for (const auto& request : service.requests_to(kStatsPath)) {
      EXPECT_EQ(request.header("authorization"), "Bearer device-token");
      bodies.push_back(Value::parse(request.body));
    }
    return bodies;
  }
};

// The host's statistics period, in seconds, for the life of the object.
struct StatsPeriod : test::ScopedEnv {
  explicit StatsPeriod(const char* seconds) : test::ScopedEnv("VANTREL_HOST_STATS_SECS", seconds) {}
};

const Value paper_start = Value::parse(
    R"({"cmd":"start-minecraft","install":{"loader":"paper"},"files":{"serverProperties":[["online-mode","false"]]}})");

TEST(HostStats, AnUnansweredProbeReportsAfterTenSecondsWithoutPlayersOrAge) {
  StatsPeriod period("5");
  StatsHarness host(paper_start);
  const ClientId watcher = host.connect(true);
  host.step(0s);
  EXPECT_EQ(host.stats().probe_due, host.t0 + 5s);
  host.step(4900ms);
  EXPECT_TRUE(host.sent_to_worker().empty());
  host.step(5s);
  EXPECT_EQ(host.sent_to_worker(), (std::vector<Value>{Value{{"cmd", "console"},
                                                             {"serverId", "s1"},
                                                             {"command", "minecraft:list uuids"},
                                                             {"reqId", "host-stats-list"}},
                                                       Value{{"cmd", "console"},
                                                             {"serverId", "s1"},
                                                             {"command", "minecraft:time query gametime"},
                                                             {"reqId", "host-stats-age"}}}));
  host.step(14900ms);
  EXPECT_TRUE(host.stats().probe);
  host.step(15s);
  EXPECT_FALSE(host.stats().probe);
  EXPECT_EQ(host.stats().probe_due, host.t0 + 20s);
  const Value body = host.reports(1).at(0);
  EXPECT_EQ(body["service"], "s1");
  EXPECT_EQ(body["device"], "D");
  EXPECT_EQ(body["players"], nullptr);
  EXPECT_EQ(body["player_count"], nullptr);
  EXPECT_EQ(body["server_age"], nullptr);
  EXPECT_EQ(body["online_mode"], false);
  EXPECT_EQ(body["memory_usage"], nullptr);

  // Answers that come too late are the host's own all the same: no client sees them.
  host.worker_says(
      Value{{"event", "console-response"}, {"serverId", "s1"}, {"reqId", "host-stats-list"}, {"response", "x"}});
  host.worker_says(Value{{"event", "console-response"}, {"serverId", "s1"}, {"reqId", "c1"}, {"response", "y"}});
  const auto seen = host.events_so_far(watcher);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["reqId"], "c1");
}

TEST(HostStats, AnAnsweredProbeReportsPlayersAndTheWorldsAgeAtOnce) {
  StatsPeriod period("0");
  Value vanilla{{"cmd", "start-minecraft"}};
  StatsHarness host(vanilla);
  const ClientId watcher = host.connect(true);
  host.stats().started_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  host.step(1s);
  const auto questions = host.sent_to_worker();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0]["command"], "list uuids");
  EXPECT_EQ(questions[1]["command"], "time query gametime");
  host.worker_says(
      Value{{"event", "console-response"},
            {"serverId", "s1"},
            {"reqId", "host-stats-list"},
            {"response", "There are 1 of a max of 20 players online: Steve (069a79f4-44e9-4726-a5be-fca90e38aaf5)"}});
  host.step(2s);
  EXPECT_TRUE(host.stats().probe);  // one answer is not enough
  host.worker_says(Value{{"event", "console-response"},
                         {"serverId", "s1"},
                         {"reqId", "host-stats-age"},
                         {"response", "The time is 24000"}});
  EXPECT_TRUE(host.events_so_far(watcher).empty());
  host.step(3s);
  const Value body = host.reports(1).at(0);
  EXPECT_EQ(body["player_count"], 1);
  EXPECT_EQ(body["players"],
            Value::parse(R"([{"name":"Steve","platform":"java","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5"}])"));
  EXPECT_EQ(body["server_age"], 1200.0);
  EXPECT_EQ(body["server_runtime"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(body["online_mode"], nullptr);
}

TEST(HostStats, ConsolePlayersAndProcessFiguresGoIntoTheReport) {
  StatsPeriod period("0");
  StatsHarness host(Value{{"cmd", "start-minecraft"}, {"exePath", "/srv/bedrock_server"}});
  host.worker_says(
      Value{{"event", "server-log"}, {"serverId", "s1"}, {"line", "Player connected: Steve, xuid: 2535, pfid: 1"}});
  host.worker_says(Value{{"event", "server-log"}, {"serverId", "s1"}, {"line", "Player connected: Alex, xuid:"}});
  host.stats().baseline = ProcessSample{1000, 1.0, 1'000'000};
  host.stats().latest = ProcessSample{2048, 2.5, 1'002'000};
  host.step(1s);                                          // the joins asked for a report one second on
  EXPECT_EQ(host.stats().baseline, host.stats().latest);  // the next window starts here
  const Value body = host.reports(1).at(0);
  EXPECT_EQ(body["memory_usage"], 2048 * 1024);
  EXPECT_DOUBLE_EQ(body["cpu_usage"].get<double>(), 1.5 / 2.0 * 100.0 / usable_processor_count());
  EXPECT_EQ(body["player_count"], 2);
  EXPECT_EQ(body["players"], Value::parse(R"([
      {"name":"Steve","platform":"bedrock","uuid":"00000000-0000-0000-0000-0000000009e7","xuid":"2535"},
      {"name":"Alex","platform":"bedrock","uuid":null}])"));
}

TEST(HostStats, AnApplicationOrAServerThatIsNotRunningResetsTheCycle) {
  StatsPeriod period("5");
  StatsHarness host(paper_start);
  host.step(0s);
  host.step(5s);
  ASSERT_TRUE(host.stats().probe);
  host.stats().baseline = ProcessSample{1, 1.0, 1};
  host.stats().latest = ProcessSample{2, 2.0, 2};

  const ClientId app = host.connect();
  host.step(6s);
  EXPECT_FALSE(host.stats().probe || host.stats().probe_due || host.stats().baseline);
  EXPECT_TRUE(host.stats().latest);
  host.disconnect(app);
  host.step(7s);
  EXPECT_EQ(host.stats().probe_due, host.t0 + 12s);

  host.state.servers["s1"].run_state = "stopping";
  host.step(12s);
  EXPECT_FALSE(host.stats().probe || host.stats().probe_due);
  EXPECT_TRUE(host.service.requests_to(kStatsPath).empty());
}

TEST(HostStats, ReportsWithoutADeviceIdAreDroppedAndTheCycleGoesOn) {
  StatsPeriod period("0");
  StatsHarness host(Value{{"cmd", "start"}});
  {
    std::lock_guard guard(host.state.reports.device_id->lock);
    host.state.reports.device_id->value.reset();
  }
  host.step(0s);
  EXPECT_FALSE(host.stats().probe);
  EXPECT_EQ(host.stats().probe_due, host.t0);
  {
    std::lock_guard guard(host.state.reports.device_id->lock);
    host.state.reports.device_id->value = "D";
  }
  host.worker_says(Value{{"event", "players"}, {"serverId", "s1"}, {"count", 1}, {"players", {{{"name", "P"}}}}});
  host.step(1s);
  const Value body = host.reports(1).at(0);
  EXPECT_EQ(body["player_count"], 1);
  EXPECT_EQ(body["players"], Value::parse(R"([{"name":"P","platform":null,"uuid":null}])"));
}

// The real host with the scripted worker: the host reports by itself while only an
// observer watches, with processor use over the window between two samples.
TEST(HostStats, TheHostReportsARunningServersStatisticsWhileUnattended) {
  test::HttpFixture service;
  service.route(std::string(kStatsPath), [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  test::TempDir dir;
  supervisor::ChildCommand command;
  command.program = test::test_program("scripted_host");
  command.args = {"host"};
  command.env_changes["VANTREL_HOST_DIR"] = (dir / "h").string();
  command.env_changes["VANTREL_HOST_STATS_SECS"] = "1";
  command.env_changes["VANTREL_SEAL_KEY_FILE"] = std::nullopt;
  command.env_changes["NO_PROXY"] = "127.0.0.1";
  auto process = test::HostProcess::start_command(command);
  ASSERT_TRUE(process.wait_listening());
  auto client = test::HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(client->event_of("ready"));
  client->send(Value{{"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", service.url("")}, {"deviceToken", "dt"}});
  client->send(R"({"cmd":"start","serverId":"s1","descriptor":{"id":"fixture"}})");
  ASSERT_TRUE(client->event_of("server-started"));

  const auto emit = [&](std::uint64_t rss, double cpu) {
    const Value stats{{"event", "stats"}, {"serverId", "s1"}, {"rssKb", rss}, {"cpuSeconds", cpu}};
    client->send(Value{{"cmd", "console"}, {"serverId", "s1"}, {"command", "emit " + stats.dump()}});
    EXPECT_TRUE(client->event_of("stats"));  // the host has taken it by now
    return std::chrono::steady_clock::now();
  };
  const auto first = emit(1000, 1.0);
  // The window between the samples is what is measured.
  std::this_thread::sleep_until(first + 2s);
  const auto second = emit(3000, 2.5);
  const double seconds = std::chrono::duration<double>(second - first).count();

  std::optional<Value> measured;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& request : service.requests_to(kStatsPath)) {
      const Value body = Value::parse(request.body);
      if (body["memory_usage"] == 3000 * 1024 && body["cpu_usage"].is_number()) measured = body;
    }
    return measured.has_value();
  }));
  const double processors = usable_processor_count();
  const double expected = 1.5 / seconds * 100.0 / processors;
  // The host stamps each sample as it takes it, within moments of the client seeing it.
  EXPECT_NEAR((*measured)["cpu_usage"].get<double>(), expected, expected * 0.1) << measured->dump();
  EXPECT_EQ((*measured)["service"], "s1");
  EXPECT_EQ((*measured)["players"], nullptr);  // no players event yet
}

}  // namespace
}  // namespace vantrel::game::host
