#include "game/cli/dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "game/cli/client_command.hpp"
#include "game/cli/device_command.hpp"
#include "game/cli/import_command.hpp"
#include "game/cli/minecraft_client_command.hpp"
#include "game/cli/minecraft_install_command.hpp"
#include "game/cli/modpack_requires.hpp"
#include "game/cli/usage.hpp"
#include "game/protocol/features.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::run_game_program;

std::string expected_usage() { return test::read_file(std::filesystem::path(VANTREL_TEST_DATA) / "cli/usage.txt"); }

TEST(CliDispatch, UsageTextIsExactlyTheDocumentedText) {
  EXPECT_EQ(usage_text.size(), 2412u);
  EXPECT_EQ(std::string(usage_text) + "\n", expected_usage());
}

TEST(CliDispatch, HelpPrintsTheUsageOnStandardOutput) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"help", "x"}}) {
    auto run = run_game_program(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_usage());
    EXPECT_EQ(run.err, "");
  }
}

TEST(CliDispatch, UnrecognisedCommandsGiveTheUsageOnStandardError) {
  for (std::string first : {"Help", "-help", "frobnicate", "--json", ""}) {
    auto run = run_game_program({first, "doctor"});
    EXPECT_EQ(run.status, 1) << first;
    EXPECT_EQ(run.out, "") << first;
    EXPECT_EQ(run.err, expected_usage()) << first;
  }
}

TEST(CliDispatch, VersionIgnoresFurtherArguments) {
  auto run = run_game_program({"--version", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.1.0\n");
}

TEST(CliDispatch, FeaturesAreOneCompactJsonArray) {
  auto run = run_game_program({"--features"});
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.front(), '[');
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "]\n");
  EXPECT_EQ(run.out.find(' '), std::string::npos);
  auto value = core::json::parse_value(run.out);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, core::json::Value(protocol::feature_names()));
}

TEST(CliDispatch, MissingArgumentsAndLaterCommandsHaveTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"supervise", "--json"}, "supervise accepts commands on stdin, not command-line options.\n"},
      {{"open"}, "open needs a link or a folder to open.\n"},
      {{"launch"}, "Choose a game descriptor or slug.\n"},
      {{"stop"}, "stop needs --server-dir from the original launch.\n"},
      {{"launch", "g", "--java"}, "--java needs a value.\n"},
      {{"host", "--x"}, "host takes --detach and --parent; got --x.\n"},
      {{"client", "plan", "g"}, "Cannot read games/g/game.json.\n"},
      {{"import"}, "Choose a game descriptor or slug.\n"},
      {{"minecraft-client"}, "minecraft-client needs install or launch.\n"},
      {{"minecraft-install"}, "--server-dir and --runtime-dir are required.\n"},
      {{"modpack-requires"}, "modpack-requires needs the modpack.\n"},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(c.args);
    EXPECT_EQ(run.status, 1) << c.args.front();
    EXPECT_EQ(run.err, c.err) << c.args.front();
    EXPECT_EQ(run.out, "") << c.args.front();
  }
}

TEST(CliDispatch, SuperviseAloneStartsTheWorker) {
  // Standard input is the null device: the worker sees the end of its input at once.
  auto run = run_game_program({"supervise"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\"event\":\"ready\",\"protocol\":1,")) << run.out;
  EXPECT_TRUE(run.out.ends_with("{\"event\":\"shutdown-complete\"}\n")) << run.out;
}

// Every command that is not in the usage text answers -h and --help, as its only word
// (or the only one after an action), with its own usage on standard output.
TEST(CliDispatch, EveryCommandAnswersHelpWithItsOwnUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string_view usage;
  };
  const std::vector<Case> cases = {
      {{"open"}, open_usage_text},
      {{"minecraft-install"}, minecraft_install_usage_text},
      {{"minecraft-client"}, minecraft_client_usage_text},
      {{"minecraft-client", "install"}, minecraft_client_usage_text},
      {{"minecraft-client", "launch"}, minecraft_client_usage_text},
      {{"minecraft-client", "command"}, minecraft_client_usage_text},
      {{"device"}, device_usage_text},
      {{"device", "move"}, device_usage_text},
      {{"modpack-requires"}, modpack_requires_usage_text},
      {{"import"}, import_help_text},
      {{"client"}, client_usage_text},
  };
  for (const auto& c : cases) {
    for (std::string help : {"--help", "-h"}) {
      std::vector<std::string> args = c.words;
      args.push_back(help);
      SCOPED_TRACE(args.front() + " " + args.back());
      auto run = run_game_program(args);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, std::string(c.usage) + "\n");
      EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(c.usage.starts_with("vantrel-game " + c.words.front() + " ")) << c.usage;
  }
}

// What a command left in the folder it ran in.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// -h and --help wherever they stand among a command's words, even where an option would
// take them as its value: that command's usage, status 0, and nothing made in the folder.
TEST(CliDispatch, HelpAnywhereAmongACommandsWordsPrintsItsUsageAndDoesNothingElse) {
  struct Case {
    std::vector<std::string> before;  // the command and the words in front of the help word
    std::vector<std::string> after;
    std::string_view usage;
  };
  const std::vector<Case> cases = {
      {{"doctor", "my-game"}, {"--json"}, usage_text},
      {{"fetch", "my-game", "--runtime-root"}, {"rt"}, usage_text},
      {{"launch", "my-game", "--server-dir", "servers/x"}, {"--import", "staged/castle"}, usage_text},
      {{"probe", "my-game"}, {"--evidence", "ev"}, usage_text},
      {{"verify", "my-game", "--accept-licence"}, {"--server-dir", "srv"}, usage_text},
      {{"stop", "--server-dir", "servers/x"}, {"--json"}, usage_text},
      {{"import", "terraria", "--source", "Castle.wld"}, {"--stage", "staged/castle"}, import_help_text},
      {{"client", "plan", "my-game"}, {"--json"}, client_usage_text},
      {{"open", "x"}, {}, open_usage_text},
      {{"device", "health", "--root", "x"}, {"--resources", "r"}, device_usage_text},
      {{"modpack-requires", "my-pack.mrpack"}, {"cache"}, modpack_requires_usage_text},
      {{"minecraft-client", "install", "--base-dir", "b"}, {"--version", "1.21.1"}, minecraft_client_usage_text},
      {{"minecraft-install", "--type", "fabric"},
       {"--server-dir", "s", "--runtime-dir", "r"},
       minecraft_install_usage_text},
  };
  for (const Case& c : cases) {
    for (const std::string help : {"--help", "-h"}) {
      std::vector<std::string> in_the_middle = c.before;
      in_the_middle.push_back(help);
      in_the_middle.insert(in_the_middle.end(), c.after.begin(), c.after.end());
      std::vector<std::string> at_the_end = c.before;
      at_the_end.insert(at_the_end.end(), c.after.begin(), c.after.end());
      at_the_end.push_back(help);
      for (const auto& args : {in_the_middle, at_the_end}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        test::TempDir here;
        auto run = run_game_program(args, {.working_dir = here.path(), .env_changes = {}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::string(c.usage) + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(folder_entries(here.path()), std::vector<std::string>{});
      }
    }
  }
}

// An option a command does not know is refused with a sentence naming it, before the
// command reads, makes or fetches anything.
TEST(CliDispatch, UnknownOptionsAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"minecraft-install", "--versoin", "1.21.1"}, "minecraft-install does not take --versoin."},
      {{"minecraft-install", "--type", "fabric", "--no-autofix", "x"}, "minecraft-install does not take --no-autofix."},
      {{"minecraft-client", "install", "--base-dir", "b", "--versoin", "1.21.1"},
       "minecraft-client does not take --versoin."},
      {{"modpack-requires", "my-pack.mrpack", "cache", "--json"}, "modpack-requires does not take --json."},
      {{"modpack-requires", "--offline", "my-pack.mrpack", "cache"}, "modpack-requires does not take --offline."},
      {{"open", "--new-window", "x"},
       "Vantrel cannot open --new-window: a name that begins with \"-\" would be taken as an option. For a folder or "
       "file of that name, write ./--new-window instead."},
      {{"open", "x", "-v"},
       "open does not take -v. A folder or file whose name begins with \"-\" is written with ./ "
       "before it."},
      {{"device", "health", "--rot", "x"}, "device does not take \"--rot\"."},
      {{"launch", "my-game", "--sever-dir", "x"}, "Unknown argument: --sever-dir"},
      {{"import", "terraria", "--sorce", "Castle.wld", "--stage", "s"}, "Unknown argument: --sorce"},
      {{"client", "plan", "my-game", "--jsn"}, "Unknown argument: --jsn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    test::TempDir here;
    auto run = run_game_program(c.args, {.working_dir = here.path(), .env_changes = {}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(folder_entries(here.path()), std::vector<std::string>{});
  }
}

TEST(CliDispatch, HelpAfterAStandaloneCommandPrintsTheUsageWithoutADescriptor) {
  auto run = run_game_program({"launch", "no-such-game", "--json", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected_usage());
}

}  // namespace
}  // namespace vantrel::game::cli
