#include "game/cli/process_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/engine/extensions/seal_key.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::run_game_program;

TEST(Cli, VersionPrintsTheVersionAndSucceeds) {
  auto run = run_game_program({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.1.0\n");
}

TEST(ProcessEntry, ConsoleBreakModeAnswersWithItsStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string takes = "__console-break takes one process id.\n";
  const std::string needs = "__console-break needs a process id.\n";
  const std::vector<Case> cases = {
      {{"__console-break"}, 64, takes},
      {{"__console-break", "12", "13"}, 64, takes},
      {{"__console-break", "12"}, 68, ""},
      {{"__console-break", "+12"}, 68, ""},
      {{"__console-break", "4294967294"}, 68, ""},
      {{"__console-break", "-12"}, 64, needs},
      {{"__console-break", "12a"}, 64, needs},
      {{"__console-break", ""}, 64, needs},
      {{"__console-break", "+"}, 64, needs},
      {{"__console-break", "0"}, 64, needs},
      {{"__console-break", "4294967295"}, 64, needs},
      {{"__console-break", "4294967296"}, 64, needs},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.size() << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ProcessEntry, ConsoleBreakLaterInTheLineIsAnOrdinaryArgument) {
  auto run = run_game_program({"--version", "__console-break"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.1.0\n");
}

TEST(ProcessEntry, ConsoleBreakIsServedBeforeTheKeyFile) {
  test::ProgramOptions options;
  options.env_changes["VANTREL_SEAL_KEY_FILE"] = "/nonexistent/key";
  auto run = run_game_program({"__console-break", "7"}, options);
  EXPECT_EQ(run.status, 68);
  EXPECT_EQ(run.err, "");
}

TEST(ProcessEntry, ConsoleBreakCommandRunsThisProgramInThatMode) {
  auto command = console_break_command(4242);
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(std::filesystem::path(command->program).is_absolute());
  EXPECT_EQ(command->args, (std::vector<std::string>{"__console-break", "4242"}));
}

TEST(ProcessEntry, SealKeyFileIsCheckedBeforeEverySubcommand) {
  test::TempDir dir;
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string name;
    std::string content;  // empty name: no file is written
    mode_t mode;
    int status;
    std::string err;  // "{}" stands for the path
  };
  const std::vector<Case> cases = {
      {"good", digits + "\n", 0600, 0, ""},
      {"group-readable", digits, 0640, 1, "{} can be read by others; make it owner-only (chmod 600).\n"},
      {"other-readable", digits, 0604, 1, "{} can be read by others; make it owner-only (chmod 600).\n"},
      {"group-executable", digits, 0610, 1, "{} can be read by others; make it owner-only (chmod 600).\n"},
      {"short", digits.substr(1), 0600, 1, "The key for keeping sign-ins safe is not 64 hex digits.\n"},
      {"not-utf8", std::string("\xff\xfe", 2), 0600, 1, "{} cannot be read.\n"},
      {"missing", "", 0, 1, "{} is missing.\n"},
  };
  for (const auto& c : cases) {
    auto path = dir / c.name;
    if (!c.content.empty()) {
      test::write_file(path, c.content);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    test::ProgramOptions options;
    options.env_changes["VANTREL_SEAL_KEY_FILE"] = path.string();
    auto run = run_game_program({"--version"}, options);
    std::string err = c.err;
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, path.string());
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.err, err) << c.name;
    EXPECT_EQ(run.out, c.status == 0 ? "0.1.0\n" : "") << c.name;
  }
}

TEST(ProcessEntry, SealKeyFileThatIsAFolderCannotBeRead) {
  test::TempDir dir;
  auto folder = dir / "key";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  test::ProgramOptions options;
  options.env_changes["VANTREL_SEAL_KEY_FILE"] = folder.string();
  auto run = run_game_program({"--version"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, folder.string() + " cannot be read.\n");
}

TEST(ProcessEntry, EmptySealKeyFileVariableNamesAMissingFile) {
  test::ProgramOptions options;
  options.env_changes["VANTREL_SEAL_KEY_FILE"] = "";
  auto run = run_game_program({"--version"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, " is missing.\n");
}

TEST(ProcessEntry, SealKeyFileInstallsTheKey) {
  test::TempDir dir;
  auto path = dir / "key";
  test::write_file(path, "  0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef\t\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(load_seal_key_file(path.string()).has_value());
  auto key = core::extensions::installed_seal_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0x01);
  EXPECT_EQ((*key)[15], 0xEF);
  EXPECT_EQ((*key)[31], 0xEF);
}

TEST(ProcessEntry, ConsoleBreakProcessIdsParse) {
  EXPECT_EQ(parse_console_break_pid("+12"), 12u);
  EXPECT_EQ(parse_console_break_pid("4294967295"), 4294967295u);
  EXPECT_EQ(parse_console_break_pid("4294967296"), std::nullopt);
  EXPECT_EQ(parse_console_break_pid("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_console_break_pid("++1"), std::nullopt);
  EXPECT_EQ(parse_console_break_pid(" 1"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::cli
