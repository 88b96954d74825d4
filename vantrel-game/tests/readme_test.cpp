// The README's "Host your own game" as a newcomer follows it: the line that defines `vg`,
// where step 4 says a versioned game keeps its runtime, and the worked `supervise` session,
// run word for word against the real program, answering as the README shows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/fetch.hpp"
#include "core/json/node.hpp"
#include "core/json/parse.hpp"
#include "game/protocol/command.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game {
namespace {

namespace fs = std::filesystem;

// The README's section `title`, up to the next section.
std::string readme_section(std::string_view title) {
  const std::string readme = test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  const std::size_t start = readme.find(fmt::format("\n## {}\n", title));
  if (start == std::string::npos) return {};
  return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

// The indented lines of `text` (code, in the README) that begin with `start`, unindented.
std::vector<std::string> code_lines(const std::string& text, std::string_view start) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("    ") && std::string_view(line).substr(4).starts_with(start))
      found.push_back(line.substr(4));
  }
  return found;
}

// The indented blocks of `text` whose lines are all JSON events, each block's lines in order.
std::vector<std::vector<std::string>> event_blocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks;
  bool in_block = false;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("    {\"event\"")) {
      if (!in_block) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      in_block = true;
    } else {
      in_block = false;
    }
  }
  return blocks;
}

// Whether `line` is what the README shows as `shown`: "…" stands for any text, and every
// time in seconds ("0.0 s") for any other.
bool shown_as(const std::string& line, const std::string& shown) {
  const std::regex seconds("[0-9]+\\.[0-9]+ s");
  const std::string a = std::regex_replace(line, seconds, "N s");
  const std::string b = std::regex_replace(shown, seconds, "N s");
  const std::string ellipsis = "\u2026";
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = b.find(ellipsis, start);
    pieces.push_back(b.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + ellipsis.size();
  }
  if (!a.starts_with(pieces.front())) return false;
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (i + 1 == pieces.size()) return a.size() >= at + pieces[i].size() && a.ends_with(pieces[i]);
    const std::size_t found = a.find(pieces[i], at);
    if (found == std::string::npos) return false;
    at = found + pieces[i].size();
  }
  return at == a.size();
}

TEST(ReadmeHostYourOwnGame, TheLineThatDefinesVgRunsTheBuildScriptOfTheCloneInTheHomeFolder) {
  const std::string section = readme_section("Host your own game");
  EXPECT_NE(section.find("cloned as `~/vantrel-game`"), std::string::npos);
  const auto definitions = code_lines(section, "vg() ");
  ASSERT_EQ(definitions.size(), 1u) << section;
  for (const std::string shell : {"/bin/bash", "/bin/dash"}) {
    SCOPED_TRACE(shell);
    test::TempDir home;
    fs::create_directories(home / "my-game");
    fs::create_directories(home / "vantrel-game/scripts");
    // A stand-in for the clone's build script: where it runs, and with what.
    test::write_executable(home / "vantrel-game/scripts/build", "#!/bin/sh\necho \"$PWD|$*\"\n");
    const auto run =
        test::run_program(shell, {"-c", definitions.front() + "\ncd ~/my-game && vg doctor 'my game.json' --json"},
                          {.working_dir = home.path(), .env_changes = {{"HOME", home.path().string()}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (home / "my-game").string() + "|doctor my game.json --json\n");
  }
}

TEST(ReadmeHostYourOwnGame, StepFourNamesTheFolderAVersionedGameKeepsItsRuntimeIn) {
  const std::string section = readme_section("Host your own game");
  EXPECT_NE(section.find("`<runtime root>/<id>/<version>/`"), std::string::npos) << section;
  auto value =
      core::json::parse_value(test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "examples/games/terraria/game.json"));
  ASSERT_TRUE(value.has_value());
  auto terraria = core::descriptor::deserialize_game_descriptor(std::move(*value));
  ASSERT_TRUE(terraria.has_value());
  auto folder = core::engine::runtime_directory(*terraria, "linux-x64", "runtime/games", "1.4.5.8");
  ASSERT_TRUE(folder.has_value());
  EXPECT_NE(section.find(fmt::format("(`{}/`)", *folder)), std::string::npos) << *folder;
}

// Every member a `start` can carry is named where the README tells what a start takes.
TEST(ReadmeHostYourOwnGame, TheMembersOfAStartAreNamed) {
  const std::string section = readme_section("Host your own game");
  const std::string tools = section.substr(section.find("**For tools:**"));
  protocol::command::Start start;
  start.bind_address = "127.0.0.1";
  start.runtime_version = "1";
  start.java_path = "java";
  start.import_folder = "/staged";
  core::json::Node node;
  protocol::command::write_value(node, protocol::Command(start));
  for (const core::json::Node::Member& member : node.members) {
    if (member.first == "cmd") continue;
    EXPECT_NE(tools.find(fmt::format("`{}`", member.first)), std::string::npos) << member.first;
  }
}

// The README's session with `supervise`, word for word: its files made by its own lines, its
// start request written by its own command, its requests sent one at a time to the real
// program, which answers each with the events the README shows (and `stats` events now and
// then, which it says it sends).
TEST(ReadmeHostYourOwnGame, TheSuperviseSessionAnswersAsShown) {
  const std::string section = readme_section("Host your own game");
  test::TempDir dir;
  const fs::path here = dir / "my-game";
  fs::create_directories(here);
  // Steps 1, 2 and 4: the server program, its descriptor, and its place in the runtime.
  std::string program;
  std::string descriptor;
  for (std::size_t at = 0; (at = section.find("```", at)) != std::string::npos;) {
    const std::size_t body = section.find('\n', at) + 1;
    const std::size_t end = section.find("```", body);
    const std::string kind = section.substr(at + 3, body - at - 4);
    if (kind == "sh" && program.empty()) program = section.substr(body, end - body);
    if (kind == "json" && descriptor.empty()) descriptor = section.substr(body, end - body);
    at = end + 3;
  }
  test::write_executable(here / "my-server", program);
  test::write_file(here / "game.json", descriptor);
  std::string place;
  for (const std::string prefix : {"mkdir -p runtime/games/my-game", "cp my-server ", "echo 000000000000 > "}) {
    const auto lines = code_lines(section, prefix);
    ASSERT_FALSE(lines.empty()) << prefix;
    place += lines.front() + "\n";
  }
  const std::string tools = section.substr(section.find("**For tools:**"));
  const auto write_start = code_lines(tools, "python3 -c ");
  ASSERT_EQ(write_start.size(), 1u) << tools;
  const auto made =
      test::run_program("/bin/sh", {"-c", place + write_start.front()}, {.working_dir = here, .env_changes = {}});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(code_lines(tools, "cat start.json - | vg supervise"),
            std::vector<std::string>{"cat start.json - | vg supervise"});

  // The requests typed, as the README shows them, and what each is answered with.
  std::vector<std::string> typed;
  const std::regex request("`(\\{\"cmd\":\"(console|stop|shutdown)\"[^`]*\\})`");
  for (auto it = std::sregex_iterator(tools.begin(), tools.end(), request); it != std::sregex_iterator(); ++it) {
    typed.push_back((*it)[1]);
  }
  ASSERT_EQ(typed.size(), 3u) << tools;
  auto answers = event_blocks(tools);
  ASSERT_EQ(answers.size(), 3u) << tools;
  answers.push_back({"{\"event\":\"shutdown-complete\"}"});
  EXPECT_NE(tools.find("with `{\"event\":\"shutdown-complete\"}`"), std::string::npos);

  supervisor::ChildCommand command;
  command.program = VANTREL_GAME_EXE;
  command.args = {"supervise"};
  command.working_dir = here;
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::null;
  command.env_changes = {{"VANTREL_SEAL_KEY_FILE", std::nullopt}, {"HOME", dir.path().string()}};
  auto worker = supervisor::spawn_child(std::move(command));
  ASSERT_TRUE(worker.has_value());
  test::LineReader out(worker->stdout_pipe.get());
  const std::vector<std::string> sent = {test::read_file(here / "start.json"), typed[0] + "\n", typed[1] + "\n",
                                         typed[2] + "\n"};
  for (std::size_t step = 0; step < sent.size(); ++step) {
    SCOPED_TRACE(sent[step]);
    ASSERT_TRUE(supervisor::write_all(worker->stdin_pipe.get(), sent[step]));
    // Lines until every one the README shows for this step has come, each matched once.
    std::vector<std::string> waiting = answers[step];
    std::vector<std::string> unshown;
    // `stats` events go on coming while the server runs: the wait for the rest has an end.
    const auto deadline = std::chrono::steady_clock::now() + 2 * test::long_wait;
    while (!waiting.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still waiting for " << waiting.front();
      auto line = out.next();
      ASSERT_TRUE(line.has_value()) << "still waiting for " << waiting.front();
      if (line->starts_with("{\"event\":\"stats\",")) continue;
      auto shown =
          std::find_if(waiting.begin(), waiting.end(), [&](const std::string& s) { return shown_as(*line, s); });
      if (shown == waiting.end()) {
        unshown.push_back(*line);
      } else {
        waiting.erase(shown);
      }
    }
    EXPECT_EQ(unshown, std::vector<std::string>{});
  }
  worker->stdin_pipe.reset();
  EXPECT_EQ(out.next(), std::nullopt);
  auto ended = worker->handle->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
}

}  // namespace
}  // namespace vantrel::game
