#include "game/minecraft/install/server_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "support/event_collector.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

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

// The user keeps the server's files elsewhere and links them in: each is read and
// replaced where its link leads, mode kept, and the links stay as they were.
TEST_F(ServerFiles, FilesTheUserLinkedInAreWrittenWhereTheLinksLead) {
  test::TempDir mine;
  test::write_file(mine / "server.properties", "# mine\nmotd=Old\n");
  ::chmod((mine / "server.properties").c_str(), 0640);
  test::write_file(mine / "eula.txt", "eula=false\n");
  test::write_file(mine / "ops.json", "[]");
  test::write_file(mine / "banned-players.json", "[\n  {\n    \"name\": \"steve\"\n  }\n]");
  fs::create_directories(mine / "lists");
  // Absolute and relative links, a link to a link, and a link to a file not made yet.
  const std::map<std::string, fs::path> links = {
      {"server.properties", mine / "server.properties"},         {"eula.txt", "eula-link"},
      {"ops.json", fs::relative(mine / "ops.json", dir.path())}, {"whitelist.json", mine / "lists" / "whitelist.json"},
      {"banned-players.json", mine / "banned-players.json"},
  };
  fs::create_symlink(mine / "eula.txt", dir / "eula-link");
  for (const auto& [name, target] : links) fs::create_symlink(target, dir / name);

  MinecraftFiles files = properties({{"motd", "New"}});
  files.eula = true;
  files.ops = std::vector<protocol::Op>{{"u1", "Steve", 4, false}};
  files.whitelist = std::vector<protocol::Listed>{{"u1", "Steve"}};
  files.banned_add = {Banned{"u2", "Alex", "c", "s", "e", "r"}};
  ASSERT_TRUE(write(files).has_value());

  for (const auto& [name, target] : links) {
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(fs::read_symlink(dir / name), target) << name;
  }
  EXPECT_EQ(test::read_file(mine / "server.properties"), "# mine\nmotd=New\n");
  struct stat info {};
  ASSERT_EQ(::stat((mine / "server.properties").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(test::read_file(mine / "eula.txt"), "eula=true\n");
  EXPECT_TRUE(fs::is_symlink(dir / "eula-link"));
  EXPECT_NE(test::read_file(mine / "ops.json").find("\"Steve\""), std::string::npos);
  EXPECT_NE(test::read_file(mine / "lists" / "whitelist.json").find("\"Steve\""), std::string::npos);
  const std::string bans = test::read_file(mine / "banned-players.json");
  EXPECT_TRUE(bans.find("\"steve\"") != std::string::npos && bans.find("\"Alex\"") != std::string::npos) << bans;
  EXPECT_EQ(logged(), std::vector<std::string>{"[Vantrel] Applied bans from server settings: Alex"});
  // No temporary is left beside the user's files or in the server folder.
  for (const fs::path& folder : {dir.path(), mine.path(), mine / "lists"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// A link that leads to anything but a file, into a folder that is not there, or round a
// loop: nothing is written (a pipe is never waited on), the console says why, and the
// link and what it leads to stay as they were. eula.txt and server.properties end the
// start; ops.json does not.
TEST_F(ServerFiles, ALinkToAnythingButAFileIsRefusedUnwritten) {
  test::TempDir outside;
  ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
  fs::create_directories(outside / "folder");
  test::write_file(outside / "folder" / "kept", "kept");
  fs::create_symlink(outside / "loop-b", outside / "loop-a");
  fs::create_symlink(outside / "loop-a", outside / "loop-b");
  struct Kind {
    std::string name;
    fs::path target;
    std::string why;          // "{}" the link, "[]" the target
    std::string read_failed;  // how a read of server.properties through it fails, if it does
  };
  const Kind kinds[] = {
      {"a named pipe", outside / "pipe", "{} is a link to [], which is a named pipe, not a file", "Not a regular file"},
      {"a folder", outside / "folder", "{} is a link to [], which is a folder, not a file", "Is a directory"},
      {"a missing folder", outside / "gone" / "file", "{} is a link to [], whose folder does not exist", ""},
      {"a loop", outside / "loop-a", "{} is a link that leads round a loop of links",
       "Too many levels of symbolic links"},
  };
  for (const Kind& kind : kinds) {
    for (const char* file_name : {"eula.txt", "server.properties", "ops.json"}) {
      const std::string file = file_name;
      const std::string name = kind.name + " at " + file;
      test::TempDir folder;
      fs::create_symlink(kind.target, folder / file);
      const auto before = test::tree_snapshot(folder.path());
      const auto outside_before = test::tree_snapshot(outside.path());
      MinecraftFiles files;
      files.eula = file == "eula.txt";
      if (file == "server.properties") files.server_properties = std::vector<PropertyPair>{{"motd", "Hi"}};
      if (file == "ops.json") files.ops = std::vector<protocol::Op>{};
      testing::EventCollector collected;
      std::expected<void, runner::RunnerError> written;
      EXPECT_TRUE(test::ends_without_waiting_on(outside / "pipe", [&] {
        written = write_minecraft_files(folder.path(), files, runner::HostLogTarget{collected.sink(), "srv-1"});
      })) << name;

      std::string why = kind.why;
      why.replace(why.find("{}"), 2, (folder / file).string());
      if (const auto at = why.find("[]"); at != std::string::npos) why.replace(at, 2, kind.target.string());
      std::string line = "[Vantrel] Could not write " + file + ": " + why;
      if (file == "server.properties" && !kind.read_failed.empty()) {
        line = "[Vantrel] Could not read server.properties: " + kind.read_failed;
      }
      if (file == "ops.json") {
        EXPECT_TRUE(written.has_value()) << name;
      } else {
        EXPECT_EQ(written, std::unexpected(server_file_write_error(file))) << name;
      }
      std::vector<std::string> lines;
      for (const auto& event : collected.events()) lines.push_back(std::get<protocol::event::ServerLog>(event).line);
      EXPECT_EQ(lines, std::vector<std::string>{line}) << name;
      EXPECT_EQ(test::tree_snapshot(folder.path()), before) << name;
      EXPECT_EQ(test::tree_snapshot(outside.path()), outside_before) << name;
    }
  }
}

TEST(ServerFileWriteError, IsASpawnFailureNamingTheFile) {
  EXPECT_EQ(server_file_write_error("eula.txt"), (runner::RunnerError{runner::RunnerErrorCode::spawn_failed,
                                                                      "The server's eula.txt could not be written."}));
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
