#include "game/cli/probe_evidence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

core::json::Value ev(std::string_view kind) { return core::json::Value{{"event", kind}, {"serverId", "s"}}; }

struct RecordedRun {
  TerminalWatch watch;
  void record(std::string_view kind, bool fails = false) {
    watch.log.record(ev(kind));
    if (fails) watch.failed = true;
  }
};

core::json::Value read_evidence(const std::filesystem::path& folder) {
  auto value = core::json::parse_value(test::read_file(folder / "probe.json"));
  EXPECT_TRUE(value.has_value());
  return value ? *value : core::json::Value{};
}

TEST(ProbeEvidence, ACleanRunIsOkAndTheFileHasEveryField) {
  test::TempDir dir;
  RecordedRun run;
  run.record("server-log");
  run.record("server-started");
  run.record("server-stopped");
  EvidenceInput input{"terraria", (dir / "ev/nested").string(), core::json::Value{{"samples", 3}}, false};
  ASSERT_TRUE(write_probe_evidence(run.watch, input).has_value());

  std::string text = test::read_file(dir / "ev/nested/probe.json");
  EXPECT_EQ(text.substr(0, 15), "{\n  \"events\": [");
  EXPECT_NE(text.back(), '\n');
  auto evidence = read_evidence(dir / "ev/nested");
  EXPECT_EQ(evidence, (core::json::Value{{"events", {ev("server-log"), ev("server-started"), ev("server-stopped")}},
                                         {"game", "terraria"},
                                         {"guest", nullptr},
                                         {"host", "linux-x64"},
                                         {"network", {{"samples", 3}}},
                                         {"ok", true},
                                         {"ready", true},
                                         {"stopped", true},
                                         {"unverified",
                                          {"world persistence after restart", "writes outside the server directory",
                                           "gateway reachability", "unsupported player-query formats"}}}));
}

TEST(ProbeEvidence, TheRunsResultFollowsReadinessStopAndFailures) {
  struct Case {
    std::vector<std::string> events;
    bool failed;
    std::string error;                       // empty: success
    std::optional<std::string> cut_short{};  // why the observation ended early
  };
  const std::string readiness = "The game did not complete the readiness and stop checks.";
  const std::string failure = "The game operation failed; see the reported error.";
  const std::string interrupted = "interrupted after 2 s of the 30 s observation";
  const std::vector<Case> cases = {
      {{"server-started", "server-stopped"}, false, ""},
      {{"error"}, true, readiness},
      {{"server-started"}, false, readiness},
      {{"server-started", "error", "server-stopped"}, true, failure},
      {{"server-crashed"}, true, readiness},
      // A run cut short has not passed, however clean it was until then.
      {{"server-started", "server-stopped"},
       false,
       "The run was " + interrupted + ", so it has not passed.",
       interrupted},
      {{"server-stopped"},
       false,
       "The run was stopped on request before the server was ready, so it has not passed.",
       "stopped on request before the server was ready"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    RecordedRun run;
    for (const auto& kind : c.events) run.record(kind, c.failed);
    auto result = write_probe_evidence(run.watch, EvidenceInput{"g", dir.path().string(), {}, false, c.cut_short});
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    auto evidence = read_evidence(dir.path());
    EXPECT_EQ(evidence["ok"], c.error.empty());
    EXPECT_EQ(evidence["events"].size(), c.events.size());
    if (c.cut_short) {
      EXPECT_EQ(evidence["reason"], *c.cut_short);
    } else {
      EXPECT_FALSE(evidence.contains("reason"));
    }
  }
}

TEST(ProbeEvidence, UnderTheTranslationLayerTheGuestIsNamed) {
  RecordedRun run;
  core::json::Value value = probe_evidence_value(run.watch.log.entries(), false, EvidenceInput{"g", {}, {}, true});
  EXPECT_EQ(value["guest"], (core::json::Value{{"kind", "apple-container"}, {"translator", "rosetta"}}));
  EXPECT_EQ(value["host"], "linux-x64");
  EXPECT_EQ(default_evidence_folder(true), "evidence/linux-x64-apple-container");
  EXPECT_EQ(default_evidence_folder(false), "evidence/linux-x64");
}

TEST(ProbeEvidence, FolderAndFileFailuresHaveTheirMessages) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  RecordedRun run;
  EXPECT_EQ(write_probe_evidence(run.watch, EvidenceInput{"g", (dir / "file/sub").string(), {}, false}).error(),
            "The evidence folder could not be created.");
  std::filesystem::create_directories(dir / "ev/probe.json");
  EXPECT_EQ(write_probe_evidence(run.watch, EvidenceInput{"g", (dir / "ev").string(), {}, false}).error(),
            "Probe evidence could not be saved.");
}

TEST(ProbeEvidence, ASecondProbeReplacesTheFile) {
  test::TempDir dir;
  RecordedRun first;
  first.record("server-started");
  first.record("server-stopped");
  ASSERT_TRUE(write_probe_evidence(first.watch, EvidenceInput{"g", dir.path().string(), {}, false}).has_value());
  RecordedRun second;
  (void)write_probe_evidence(second.watch, EvidenceInput{"g", dir.path().string(), {}, false});
  EXPECT_EQ(read_evidence(dir.path())["events"], core::json::Value::array());
}

TEST(ProbeEvidence, EventsContainLooksAtTheEventMember) {
  std::vector<core::json::Value> events = {core::json::Value{{"event", 1}}, core::json::Value{{"kind", "x"}},
                                           core::json::Value("server-started"), ev("stats")};
  EXPECT_FALSE(events_contain(events, "server-started"));
  EXPECT_TRUE(events_contain(events, "stats"));
}

}  // namespace
}  // namespace vantrel::game::cli
