#include "game/minecraft/install/server_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/event_collector.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
using protocol::Banned;
using protocol::MinecraftFiles;
using protocol::PropertyPair;

class ServerFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  testing::EventCollector events;
  runner::HostLogTarget log{events.sink(), "srv-1"};

  std::expected<void, runner::RunnerError> write(const MinecraftFiles& files) {
    return write_minecraft_files(dir.path(), files, log);
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const protocol::Event& event : events.events()) {
      const auto* line = std::get_if<protocol::event::ServerLog>(&event);
      EXPECT_NE(line, nullptr);
      if (line == nullptr) continue;
      EXPECT_EQ(line->server_id, "srv-1");
      EXPECT_EQ(line->stream, "host");
      lines.push_back(line->line);
    }
    return lines;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

MinecraftFiles properties(std::vector<PropertyPair> pairs) {
  MinecraftFiles files;
  files.server_properties = std::move(pairs);
  return files;
}

TEST_F(ServerFiles, NothingAskedWritesNothing) {
  ASSERT_TRUE(write(MinecraftFiles{}).has_value());
  EXPECT_TRUE(names().empty());
  MinecraftFiles eula;
  eula.eula = true;
  ASSERT_TRUE(write(eula).has_value());
  EXPECT_EQ(test::read_file(dir / "eula.txt"), "eula=true\n");
}

TEST_F(ServerFiles, ServerPropertiesAreMergedByteForByte) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::vector<PropertyPair> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {{"motd", "Hi"}, {"difficulty", "hard"}}, "motd=Hi\ndifficulty=hard\n"},
      {"kept lines", "# comment\n  motd = Old\npvp=true\n", {{"motd", "New"}}, "# comment\nmotd=New\npvp=true\n"},
      {"an empty file", "", {{"motd", "Hi"}}, "\nmotd=Hi\n"},
      {"a Latin-1 line kept",
       "motd=Caf\xe9\r\nlevel-name=w\n",
       {{"level-name", "x"}},
       "motd=Caf\xe9\r\nlevel-name=x\n"},
      {"values escaped", std::nullopt, {{"motd", "Caf\xc3\xa9 \xe2\x98\x83"}}, "motd=Caf\xe9 \\u2603\n"},
      {"controls dropped", std::nullopt, {{"motd", "a\tb\nc\\"}, {"x", "two\\\\"}}, "motd=abc\nx=two\\\\\n"},
      // Blank lines before the appended keys stay; only those at the very end go.
      {"only = separates", "motd: x\n\n\n", {{"motd", "y"}}, "motd: x\n\n\n\nmotd=y\n"},
      {"every line of a key", "a=1\nb=2\na=3\n", {{"a", "9"}, {"a", "8"}}, "a=9\nb=2\na=9\n"},
      {"unknown keys appended in order", "#x\n", {{"b", "2"}, {"a", "1"}}, "#x\n\nb=2\na=1\n"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "server.properties");
    if (c.existing) test::write_file(dir / "server.properties", *c.existing);
    ASSERT_TRUE(write(properties(c.pairs)).has_value()) << c.name;
    EXPECT_EQ(test::read_file(dir / "server.properties"), c.expected) << c.name;
    // The same request again changes nothing.
    ASSERT_TRUE(write(properties(c.pairs)).has_value()) << c.name;
    EXPECT_EQ(test::read_file(dir / "server.properties"), c.expected) << c.name;
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(ServerFiles, OperatorsAndTheWhitelistAreReplaced) {
  MinecraftFiles files;
  files.ops = std::vector<protocol::Op>{{"u1", "Steve", 4, false}};
  files.whitelist = std::vector<protocol::Listed>{{"u1", "Steve"}, {"u2", "Al\"ex"}};
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(test::read_file(dir / "ops.json"),
            "[\n  {\n    \"uuid\": \"u1\",\n    \"name\": \"Steve\",\n    \"level\": 4,\n    \"bypassesPlayerLimit\": "
            "false\n  }\n]");
  EXPECT_EQ(test::read_file(dir / "whitelist.json"),
            "[\n  {\n    \"uuid\": \"u1\",\n    \"name\": \"Steve\"\n  },\n  {\n    \"uuid\": \"u2\",\n    \"name\": "
            "\"Al\\\"ex\"\n  }\n]");
  files.ops = std::vector<protocol::Op>{};
  files.whitelist.reset();
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(test::read_file(dir / "ops.json"), "[]");
}

TEST_F(ServerFiles, BansAreAddedOnceAndAppliedBansLogged) {
  const std::string existing =
      "[\n  {\n    \"uuid\": \"u9\",\n    \"name\": \"steve\",\n    \"source\": \"Server\"\n  }\n]";
  test::write_file(dir / "banned-players.json", existing);
  MinecraftFiles files;
  files.banned_add = {Banned{"u1", "STEVE", "c", "s", "forever", "r"}};
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(test::read_file(dir / "banned-players.json"), existing);
  EXPECT_TRUE(logged().empty());

  files.banned_add = {Banned{"u2", "Alex", "2024-01-01 10:00:00 +0000", "Vantrel", "forever", "griefing"},
                      Banned{"u1", "Steve", "c", "s", "forever", "r"}};
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(test::read_file(dir / "banned-players.json"),
            "[\n  {\n    \"name\": \"steve\",\n    \"source\": \"Server\",\n    \"uuid\": \"u9\"\n  },\n  {\n    "
            "\"created\": \"2024-01-01 10:00:00 +0000\",\n    \"expires\": \"forever\",\n    \"name\": \"Alex\",\n    "
            "\"reason\": \"griefing\",\n    \"source\": \"Vantrel\",\n    \"uuid\": \"u2\"\n  }\n]");
  EXPECT_EQ(logged(), std::vector<std::string>{"[Vantrel] Applied bans from server settings: Alex, Steve"});

  fs::remove(dir / "banned-players.json");
  files.banned_add = {Banned{"u3", "Zed", "c", "s", "e", "r"}, Banned{"u3", "zed", "c", "s", "e", "r"}};
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(test::read_file(dir / "banned-players.json").find("\"zed\"") != std::string::npos, true);
}

TEST_F(ServerFiles, ABanListThatCannotBeReadIsKeptAsItIs) {
  MinecraftFiles files;
  files.banned_add = {Banned{"u2", "Alex", "c", "s", "e", "r"}};
  struct Case {
    std::string content;
    std::string cause;
  };
  const Case cases[] = {
      {"{}", "it is not a JSON list"},
      {"[{\"name\":", "it is not a JSON list"},
      {"[\"\xff\"]", "it is not a JSON list"},
  };
  for (const Case& c : cases) {
    test::TempDir folder;
    test::write_file(folder / "banned-players.json", c.content);
    testing::EventCollector collected;
    ASSERT_TRUE(write_minecraft_files(folder.path(), files, runner::HostLogTarget{collected.sink(), "srv-1"}));
    EXPECT_EQ(test::read_file(folder / "banned-players.json"), c.content);
    ASSERT_EQ(collected.events().size(), 1u);
    EXPECT_EQ(std::get<protocol::event::ServerLog>(collected.events()[0]).line,
              "[Vantrel] Could not write banned-players.json: " + c.cause);
  }
  // A folder in the file's place cannot be read.
  fs::create_directories(dir / "banned-players.json/x");
  ASSERT_TRUE(write(files).has_value());
  EXPECT_EQ(logged(), std::vector<std::string>{"[Vantrel] Could not write banned-players.json: Is a directory"});
}

TEST_F(ServerFiles, AServerPropertiesThatCannotBeReadIsNotReplaced) {
  fs::create_directories(dir / "server.properties/inside");
  MinecraftFiles files = properties({{"motd", "Hi"}});
  files.ops = std::vector<protocol::Op>{{"u1", "Steve", 4, false}};
  EXPECT_EQ(write(files), std::unexpected(runner::RunnerError{runner::RunnerErrorCode::spawn_failed,
                                                              "The server's server.properties could not be written."}));
  EXPECT_EQ(logged(), std::vector<std::string>{"[Vantrel] Could not read server.properties: Is a directory"});
  EXPECT_TRUE(fs::is_directory(dir / "server.properties/inside"));
  EXPECT_FALSE(fs::exists(dir / "ops.json"));
}

TEST_F(ServerFiles, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old = "#Minecraft server properties\nmotd=Old\npvp=true\n";
  test::write_file(dir / "server.properties", old);
  ::chmod((dir / "server.properties").c_str(), 0640);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file size limit smaller than the merged text: the write fails part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_minecraft_files(dir.path(), properties({{"motd", std::string(300, 'n')}}),
                                         runner::HostLogTarget{protocol::EventSink([](protocol::Event) {}), "srv-1"});
    ::_exit(written.has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test::read_file(dir / "server.properties"), old);
  EXPECT_EQ(names(), std::vector<std::string>{"server.properties"});

  ASSERT_TRUE(write(properties({{"motd", "New"}})).has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "server.properties").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ServerFiles, AReadOnlyFolderEndsTheStart) {
  ::chmod(dir.path().c_str(), 0555);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root writes into read-only folders, so the write runs as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(9);
    MinecraftFiles files;
    files.eula = true;
    auto written = write_minecraft_files(dir.path(), files,
                                         runner::HostLogTarget{protocol::EventSink([](protocol::Event) {}), "srv-1"});
    const bool refused =
        !written && written.error() == runner::RunnerError{runner::RunnerErrorCode::spawn_failed,
                                                           "The server's eula.txt could not be written."};
    ::_exit(refused ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(names().empty());
}

TEST(ServerFileWriteError, IsASpawnFailureNamingTheFile) {
  EXPECT_EQ(server_file_write_error("eula.txt"), (runner::RunnerError{runner::RunnerErrorCode::spawn_failed,
                                                                      "The server's eula.txt could not be written."}));
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
