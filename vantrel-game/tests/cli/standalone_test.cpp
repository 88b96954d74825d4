#include "game/cli/standalone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/hosting.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/protocol/event.hpp"
#include "supervisor/machine_probe.hpp"
#include "support/child_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::run_game_program;

TEST(StandaloneOptions, ParseFlagsValuesAndTheirMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {{"g", "--json", "--json", "--accept-licence", "--runtime-fetched"}, ""},
      {{"g", "--java", "--json"}, ""},
      {{"g", "--java"}, "--java needs a value."},
      {{"g", "--server-id", "a", "--server-id", "b"}, "--server-id was supplied twice."},
      {{"g", "h"}, "Unknown argument: h"},
      {{"g", "-x"}, "Unknown argument: -x"},
      {{"g", "--features"}, "Unknown argument: --features"},
      {{"g", ""}, "Unknown argument: "},
      {{"-x", "--help"}, "Unknown argument: -x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_standalone_options(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.args.back();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto parsed = parse_standalone_options({"--java", "--json", "game", "--observe-seconds", "-1"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->java, "--json");
  EXPECT_FALSE(parsed->json);
  EXPECT_EQ(parsed->descriptor, "game");
  EXPECT_EQ(parsed->observe_seconds, "-1");
  EXPECT_TRUE(parse_standalone_options({"a", "b", "--help"}).error().starts_with("Unknown argument"));
  EXPECT_TRUE(parse_standalone_options({"a", "--help", "b"})->help);
}

TEST(StandaloneOptions, ObservationTimeIsAWholeNumberUpToOneDay) {
  EXPECT_EQ(parse_observe_seconds("0").value(), 0u);
  EXPECT_EQ(parse_observe_seconds("+86400").value(), 86400u);
  const std::string not_number = "Observation time must be a whole number of seconds.";
  const std::string too_long = "Observation time must be at most one day.";
  for (std::string text : {"", "+", "-1", "5s", " 5", "1.5", "99999999999999999999999"}) {
    EXPECT_EQ(parse_observe_seconds(text).error(), not_number) << text;
  }
  EXPECT_EQ(parse_observe_seconds("86401").error(), too_long);
  EXPECT_EQ(parse_observe_seconds("18446744073709551615").error(), too_long);
}

TEST(RunnerOwnership, TokenNamesTheProcessAndTheClock) {
  EXPECT_EQ(ownership_token(1234, 1765000000, 5), "1234:SystemTime { tv_sec: 1765000000, tv_nsec: 5 }");
}

TEST(RunnerOwnership, TheLockIsExclusiveAndOnlyItsOwnTokenStopsARun) {
  test::TempDir dir;
  auto folder = dir / "servers/game";
  auto record = take_runner_ownership(folder);
  ASSERT_TRUE(record.has_value()) << record.error();
  std::string token = test::read_file(folder / ".vantrel-runner.lock");
  EXPECT_EQ(token, record->token);
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":SystemTime { tv_sec: "));
  EXPECT_TRUE(token.ends_with(" }"));

  auto second = take_runner_ownership(folder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "A standalone runner already owns this folder. If it crashed, confirm it is stopped before removing "
            ".vantrel-runner.lock.");

  EXPECT_FALSE(stop_requested(*record));
  test::write_file(folder / ".vantrel-stop", token + "\n");
  EXPECT_FALSE(stop_requested(*record));
  test::write_file(folder / ".vantrel-stop", token);
  EXPECT_TRUE(stop_requested(*record));

  release_runner_ownership(*record);
  EXPECT_FALSE(std::filesystem::exists(folder / ".vantrel-stop"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".vantrel-runner.lock"));
  EXPECT_TRUE(take_runner_ownership(folder).has_value());

  test::write_file(dir / "plain-file", "x");
  EXPECT_EQ(take_runner_ownership(dir / "plain-file/sub").error(), "The server folder cannot be created.");
}

TEST(StandaloneStop, WritesTheStopFileAndWaitsForTheLockToGo) {
  test::TempDir dir;
  auto folder = dir / "server";
  auto record = take_runner_ownership(folder);
  ASSERT_TRUE(record.has_value());
  // Stands in for the runner: removes both markers once it sees its own token.
  std::thread runner([&] {
    ASSERT_TRUE(test::eventually([&] { return stop_requested(*record); }));
    release_runner_ownership(*record);
  });
  auto run = run_game_program({"stop", "ignored-positional", "--server-dir", folder.string(), "--json", "--server-id",
                               "mine", "--runtime-root", "x"});
  runner.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, protocol::format_event_line(protocol::event::ServerStopped{"mine", std::nullopt}));

  ASSERT_TRUE(take_runner_ownership(folder).has_value());
  std::thread plain_runner([&] {
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / ".vantrel-stop"); }));
    std::filesystem::remove(folder / ".vantrel-runner.lock");
  });
  run = run_game_program({"stop", "--server-dir", folder.string()});
  plain_runner.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "The standalone runner has stopped.\n");
}

TEST(StandaloneStop, NoOwnerNoStop) {
  test::TempDir dir;
  auto run = run_game_program({"stop", "--server-dir", dir.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No standalone runner owns this server folder.\n");
}

// A game folder with a catalogue entry whose requirements no computer meets.
struct DoctorFixture {
  test::TempDir dir;
  test::ProgramOptions options;
  core::json::Value descriptor;

  DoctorFixture() {
    auto value = core::json::parse_value(
        test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/direct.json"));
    descriptor = *value;
    descriptor["requires"]["ramMb"] = 1u << 30;
    descriptor["licence"] = core::json::Value{{"name", "Terms"}, {"url", "https://example.com/terms"}};
    std::filesystem::create_directories(dir / "games/blocked");
    test::write_file(dir / "games/blocked/game.json", core::json::write_compact(descriptor));
    options.working_dir = dir.path();
  }

  core::engine::HostingPlan plan() const {
    auto read = core::descriptor::deserialize_game_descriptor(descriptor);
    return core::engine::plan_hosting(*read, supervisor::probe_machine(dir / "runtime/games"), std::nullopt, false,
                                      std::nullopt);
  }
};

TEST(StandaloneDoctor, ReportsTheHostingPlansProblems) {
  DoctorFixture fixture;
  auto plan = fixture.plan();
  ASSERT_TRUE(plan.licence_notice.has_value());
  ASSERT_GE(plan.blockers.size(), 2u);

  auto run = run_game_program({"doctor", "blocked"}, fixture.options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "This computer is not ready to host this game.\n");
  core::json::Value problems(plan.blockers);
  core::json::Value warnings(plan.warnings);
  // Nested arrays are indented one level deeper than a value written alone.
  auto indent = [](std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.insert(at + 1, "  ");
    }
    return text;
  };
  std::string expected = "{\n  \"ok\": false,\n  \"problems\": " + indent(core::json::write_pretty(problems)) +
                         ",\n  \"warnings\": " + indent(core::json::write_pretty(warnings)) +
                         ",\n  \"runtimePresent\": false,\n  \"licence\": " +
                         core::json::write_compact(core::json::Value(*plan.licence_notice)) + "\n}\n";
  EXPECT_EQ(run.out, expected);
}

TEST(StandaloneDoctor, JsonGivesOneErrorLinePerProblem) {
  DoctorFixture fixture;
  auto plan = fixture.plan();
  auto run = run_game_program({"doctor", "blocked", "--json", "--server-id", "srv"}, fixture.options);
  EXPECT_EQ(run.status, 1);
  std::string expected;
  for (const auto& problem : plan.blockers) {
    std::string code = problem == *plan.licence_notice ? "licence_not_accepted" : "requires_unmet";
    expected += protocol::format_event_line(protocol::event::Error{"srv", code, problem, std::nullopt});
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(expected.find("licence_not_accepted"), std::string::npos);
  EXPECT_TRUE(run.err.ends_with("This computer is not ready to host this game.\n"));
}

TEST(StandaloneRuns, ArgumentsAreCheckedInOrder) {
  DoctorFixture fixture;
  test::write_file(fixture.dir / "games/blocked/../lone.json", "3");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"launch"}, "Choose a game descriptor or slug.\n"},
      {{"launch", "nothing"}, "Cannot read games/nothing/game.json.\n"},
      {{"launch", "games/lone.json"}, "This game's descriptor cannot be read.\n"},
      {{"fetch", "blocked", "--runtime-fetched"}, "--runtime-fetched is for a start: a fetch fetches.\n"},
      {{"doctor", "blocked", "--target", "linux-x64"},
       "--target is for fetch: a server runs on the platform it was fetched for.\n"},
      {{"launch", "blocked"}, "Accept this game's terms before downloading or starting its server.\n"},
      {{"fetch", "blocked", "--settings-file", "missing.json", "--accept-licence", "--observe-seconds", "86401"},
       "Observation time must be at most one day.\n"},
      {{"launch", "blocked", "--accept-licence", "--observe-seconds", "x"},
       "Observation time must be a whole number of seconds.\n"},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(c.args, fixture.options);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  auto run = run_game_program({"launch", "blocked", "--json", "--server-id", "s"}, fixture.options);
  EXPECT_EQ(run.out, protocol::format_event_line(protocol::event::Error{
                         "s", "licence_not_accepted",
                         "Accept this game's terms before downloading or starting its server.", std::nullopt}));
}

}  // namespace
}  // namespace vantrel::game::cli
