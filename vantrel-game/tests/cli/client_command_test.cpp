// The client command as a person and the desktop application use it: the real program with
// a descriptor of a store game that this computer (Linux) never has installed.
#include "game/cli/client_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::run_game_program;

const std::string kStoreGame = std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/steamcmd.json";

std::vector<std::string> client_output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(ClientCommand, TheUsageIsPrintedOnRequestAndAfterAnUnknownMode) {
  EXPECT_EQ(client_usage_text.size(), 685u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"client"}, std::vector<std::string>{"client", "--help"},
        std::vector<std::string>{"client", "-h"}, std::vector<std::string>{"client", "plan", "--json", "--help"}}) {
    const test::ProgramRun run = run_game_program(args);
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_EQ(run.out, std::string(client_usage_text) + "\n") << args.back();
    EXPECT_EQ(run.err, "") << args.back();
  }
  const test::ProgramRun unknown = run_game_program({"client", "start"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown client command: start\n\n" + std::string(client_usage_text) + "\n");
}

TEST(ClientCommand, ArgumentsOutsideTheGrammarAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string timeout = "--timeout-seconds is a whole number from 1 to 900.\n";
  const std::vector<Case> cases{
      {{"client", "plan"}, "Choose a game descriptor or slug.\n"},
      {{"client", "plan", kStoreGame, "other"}, "Unknown argument: other\n"},
      {{"client", "launch", kStoreGame, "--wait"}, "Unknown argument: --wait\n"},
      {{"client", "plan", kStoreGame, "--link-file"}, "--link-file needs a value.\n"},
      {{"client", "plan", kStoreGame, "--timeout-seconds", "5", "--timeout-seconds", "6"},
       "--timeout-seconds was supplied twice.\n"},
      {{"client", "plan", kStoreGame, "--timeout-seconds", "0"}, timeout},
      {{"client", "plan", kStoreGame, "--timeout-seconds", "901"}, timeout},
      {{"client", "launch", kStoreGame, "--timeout-seconds", "-5"}, timeout},
      {{"client", "plan", kStoreGame, "--timeout-seconds", "abc"}, timeout},
      {{"client", "plan", kStoreGame, "--link-file", "/nonexistent/link.json"},
       "Cannot read /nonexistent/link.json.\n"},
      {{"client", "plan", "no-such-game"}, "Cannot read games/no-such-game/game.json.\n"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = run_game_program(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << c.err;
  }
}

TEST(ClientCommand, PlanAndLaunchSayTheGameIsNotInstalled) {
  test::TempDir dir;
  test::write_file(dir / "link.json", "[1, 2]");
  const std::string plan_line =
      R"({"event":"client-plan","plan":{"outcome":"not-installed","stores":["steam","xbox"],"pages":[)";

  const test::ProgramRun plan = run_game_program({"client", "plan", kStoreGame, "--json", "--timeout-seconds", "+900",
                                                  "--link-file", (dir / "link.json").string(), "--json"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  ASSERT_EQ(client_output_lines(plan.out).size(), 1u) << plan.out;
  EXPECT_TRUE(plan.out.starts_with(plan_line)) << plan.out;
  EXPECT_TRUE(core::json::parse_value(client_output_lines(plan.out).front()).has_value());

  const test::ProgramRun pretty = run_game_program({"client", "plan", kStoreGame});
  EXPECT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"outcome\": \"not-installed\",\n")) << pretty.out;

  // Nothing to start: the plan line alone, and the command did its part.
  const test::ProgramRun launched = run_game_program({"client", "launch", kStoreGame, "--json"});
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(client_output_lines(launched.out), client_output_lines(plan.out));

  const test::ProgramRun for_a_person = run_game_program({"client", "launch", kStoreGame});
  EXPECT_EQ(for_a_person.status, 1);
  EXPECT_EQ(for_a_person.out, "");
  EXPECT_EQ(for_a_person.err, "Palworld isn't installed from steam or xbox.\n");
}

}  // namespace
}  // namespace vantrel::game::cli
