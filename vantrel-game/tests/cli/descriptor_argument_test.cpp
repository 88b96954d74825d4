#include "game/cli/descriptor_argument.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/cli/failure_details.hpp"
#include "support/in_folder.hpp"
#include "support/planted_fifo.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::InFolder;
using test::run_game_program;

std::string fixture_text(const std::string& name) {
  return test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/" + name);
}

TEST(DescriptorArgument, FilesAreReadDirectlyAndEverythingElseIsASlug) {
  test::TempDir dir;
  InFolder here(dir.path());
  test::write_file("my.json", "{}");
  std::filesystem::create_directories("games/x");
  std::filesystem::create_directory("x");
  std::filesystem::create_symlink("my.json", "link.json");

  EXPECT_EQ(descriptor_path("my.json"), "my.json");
  EXPECT_EQ(descriptor_path("link.json"), "link.json");
  EXPECT_EQ(descriptor_path("terraria"), "games/terraria/game.json");
  EXPECT_EQ(descriptor_path("x"), "games/x/game.json");
  EXPECT_EQ(descriptor_path("/srv/g"), "/srv/g/game.json");
  EXPECT_EQ(descriptor_path("missing.json"), "games/missing.json/game.json");
}

TEST(DescriptorArgument, JsonFilesHaveTheirMessages) {
  test::TempDir dir;
  InFolder here(dir.path());
  test::write_file("broken.json", "{\"a\":");
  test::write_file("number.json", "42");
  FailureDetailCollection details;

  EXPECT_EQ(read_json_file("absent.json").error(), "Cannot read absent.json.");
  EXPECT_EQ(read_json_file("number.json").value(), core::json::Value(42));
  EXPECT_EQ(read_json_file(".").error(), "Cannot read ..");
  EXPECT_TRUE(details.take().empty()) << "a file that cannot be read has nothing more to say";
  EXPECT_EQ(read_json_file("broken.json").error(), "broken.json must contain valid JSON.");
  EXPECT_EQ(details.take(), std::vector<std::string>{"broken.json: EOF while parsing a value at line 1 column 5"});
}

// `--secrets-file <(pass show server)`: a file named on the command line may be a pipe, read
// until its writer ends.
TEST(DescriptorArgument, AJsonFileNamedOnTheCommandLineMayBeAPipe) {
  test::TempDir dir;
  test::PlantedFifo secrets(dir / "secrets");
  std::thread writer([&] {
    const std::string_view text = R"({"adminPassword":"x"})";
    const int end = ::open(secrets.path().c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::write(end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(end);
  });
  EXPECT_EQ(read_json_file(secrets.path().string()), core::json::Value({{"adminPassword", "x"}}));
  writer.join();
}

TEST(DescriptorArgument, DescriptorsLoadFromAFileOrTheCatalogue) {
  test::TempDir dir;
  InFolder here(dir.path());
  std::filesystem::create_directories("games/terraria");
  test::write_file("games/terraria/game.json", fixture_text("direct.json"));
  test::write_file("lone-number.json", "7");

  auto by_slug = load_descriptor_arg("terraria");
  ASSERT_TRUE(by_slug.has_value()) << by_slug.error();
  EXPECT_EQ(by_slug->id, "terraria");
  auto by_file = load_descriptor_arg("games/terraria/game.json");
  ASSERT_TRUE(by_file.has_value());
  EXPECT_EQ(by_file->name, "Terraria");

  EXPECT_EQ(load_descriptor_arg("palworld").error(), "Cannot read games/palworld/game.json.");
  FailureDetailCollection details;
  EXPECT_EQ(load_descriptor_arg("lone-number.json").error(), "This game's descriptor cannot be read.");
  EXPECT_EQ(details.take(), std::vector<std::string>{
                                "lone-number.json: invalid type: integer `7`, expected struct GameDescriptor at line 1 "
                                "column 1"});
}

TEST(FailureDetails, AreKeptOnlyWhileACollectionIsInForce) {
  note_failure_detail("dropped: nothing collects it");
  FailureDetailCollection outer;
  note_failure_detail("outer 1");
  {
    FailureDetailCollection inner;
    note_failure_detail("inner");
    EXPECT_EQ(inner.take(), std::vector<std::string>{"inner"});
    EXPECT_TRUE(inner.take().empty());
  }
  for (std::size_t i = 2; i <= FailureDetailCollection::kMaxFailureDetails + 3; ++i) {
    note_failure_detail("outer " + std::to_string(i));
  }
  auto kept = outer.take();
  ASSERT_EQ(kept.size(), FailureDetailCollection::kMaxFailureDetails);
  EXPECT_EQ(kept.front(), "outer 1");
  EXPECT_EQ(kept.back(), "outer " + std::to_string(FailureDetailCollection::kMaxFailureDetails));
}

// A descriptor a newcomer might write, one value per line where the faults below go.
constexpr std::string_view kOwnGameDescriptor = R"({
  "schema": 0,
  "id": "mine",
  "name": "My Game",
  "hosts": ["linux-x64"],
  "platforms": {
    "linux-x64": {
      "runtime": {"source": "direct", "url": "https://example.com/server.tar", "sha256": "SHA"},
      "launch": {"exe": "server", "args": ["--port", "{port:game}"]}
    }
  },
  "ready": {"marker": "Ready", "timeoutMs": 20000},
  "console": {"via": "stdin"},
  "stop": {"via": "console", "command": "stop", "graceMs": 10000},
  "ports": [{"name": "game", "proto": "tcp", "port": 28001}]
}
)";

std::string own_game_descriptor(std::string_view written, std::string_view instead) {
  std::string text(kOwnGameDescriptor);
  text.replace(text.find("SHA"), 3, std::string(64, '0'));
  if (!written.empty()) {
    auto at = text.find(written);
    EXPECT_NE(at, std::string::npos) << written;
    if (at != std::string::npos) text.replace(at, written.size(), instead);
  }
  return text;
}

// The program's standard error for a broken descriptor: the sentence a user reads first,
// then one stamped diagnostic line with the reader's own account of the fault and where
// it lies.
TEST(DescriptorArgument, EachBrokenDescriptorNamesItsFaultWithLineAndColumn) {
  struct Case {
    std::string_view written;
    std::string_view instead;
    std::string_view sentence;
    std::string_view detail;
  };
  constexpr std::string_view kNotADescriptor = "This game's descriptor cannot be read.";
  constexpr std::string_view kNotJson = "broken.json must contain valid JSON.";
  const std::vector<Case> cases = {
      {"\"port\": 28001", "\"port\": \"28001\"", kNotADescriptor,
       "invalid type: string \"28001\", expected u16 at line 15 column 60"},
      {"\"port\": 28001", "\"port\": -1", kNotADescriptor,
       "invalid value: integer `-1`, expected u16 at line 15 column 55"},
      {"\"port\": 28001", "\"port\": 70000", kNotADescriptor,
       "invalid value: integer `70000`, expected u16 at line 15 column 58"},
      {"\"timeoutMs\": 20000", "\"timeoutMs\": 20000.0", kNotADescriptor,
       "invalid type: floating point `20000.0`, expected u64 at line 12 column 51"},
      {"\"args\": [\"--port\", \"{port:game}\"]", "\"args\": \"--port {port:game}\"", kNotADescriptor,
       "invalid type: string \"--port {port:game}\", expected a sequence at line 9 column 62"},
      {"\"proto\": \"tcp\"", "\"proto\": \"TCP\"", kNotADescriptor,
       "unknown variant `TCP`, expected `tcp` or `udp` at line 15 column 43"},
      {"\"via\": \"stdin\"", "\"via\": \"stdln\"", kNotADescriptor,
       "unknown variant `stdln`, expected one of `stdin`, `rcon`, `none` at line 13 column 28"},
      {"\"console\": {", "\"console\" {", kNotJson, "expected `:` at line 13 column 13"},
  };
  test::TempDir dir;
  test::write_file(dir / "good.json", own_game_descriptor("", ""));
  auto good = run_game_program({"doctor", "good.json"}, {.working_dir = dir.path(), .env_changes = {}});
  EXPECT_EQ(good.status, 0) << good.err;

  for (const auto& c : cases) {
    test::write_file(dir / "broken.json", own_game_descriptor(c.written, c.instead));
    auto run = run_game_program({"doctor", "broken.json"}, {.working_dir = dir.path(), .env_changes = {}});
    EXPECT_EQ(run.status, 1) << c.instead;
    EXPECT_EQ(run.out, "") << c.instead;
    const std::string first_line = std::string(c.sentence) + "\n";
    ASSERT_TRUE(run.err.starts_with(first_line)) << run.err;
    std::string diagnostic = run.err.substr(first_line.size());
    // "[stamp] broken.json: detail"
    ASSERT_TRUE(diagnostic.starts_with("[")) << diagnostic;
    auto stamp_end = diagnostic.find("] ");
    ASSERT_NE(stamp_end, std::string::npos) << diagnostic;
    EXPECT_EQ(diagnostic.substr(stamp_end + 2), "broken.json: " + std::string(c.detail) + "\n");
  }
}

}  // namespace
}  // namespace vantrel::game::cli
