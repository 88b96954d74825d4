#include "game/minecraft/install/loader_record.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

core::json::Value parse(std::string_view text) { return *core::json::parse_value(text); }

struct LoaderRecordFolder : ::testing::Test {
  test::TempDir dir;
  std::vector<std::string> log;
  LogSink sink = [this](std::string_view line) { log.emplace_back(line); };

  [[nodiscard]] fs::path record_path() const { return dir / ".vantrel-loader.json"; }
  [[nodiscard]] std::string record_text() const { return test::read_file(record_path()); }
};

constexpr std::string_view kKeptKeys =
    R"("mods":{"AANobbMI":{"versionId":"v1","mcVersion":"1.21.1","loader":"fabric","filePath":"mods/a.jar"}},)"
    R"("modpackFiles":["a.jar"],"modpackProjects":["P7dR8mSH"])";

TEST_F(LoaderRecordFolder, WritesSortedCompactKeysAndKeepsTheOtherInstallersKeys) {
  test::write_file(record_path(), std::string("{\"loader\":\"fabric\",\"mcVersion\":\"1.20.1\",\"extra\":1,") +
                                      std::string(kKeptKeys) + "}");
  ASSERT_TRUE(write_loader_record(dir.path(), "paper", "1.21.1", std::nullopt, std::nullopt, sink).has_value());
  EXPECT_EQ(
      record_text(),
      R"({"loader":"paper","mcVersion":"1.21.1","modpackFiles":["a.jar"],"modpackProjects":["P7dR8mSH"],)"
      R"("mods":{"AANobbMI":{"filePath":"mods/a.jar","loader":"fabric","mcVersion":"1.21.1","versionId":"v1"}}})");

  ASSERT_TRUE(write_loader_record(dir.path(), "forge", "1.20.1", "1.20.1-47.2.0", "1.20.1-47.2.0", sink).has_value());
  EXPECT_TRUE(record_text().starts_with(
      R"({"installedLoaderVersion":"1.20.1-47.2.0","loader":"forge","loaderVersion":"1.20.1-47.2.0",)"
      R"("mcVersion":"1.20.1","modpackFiles":)"));
  EXPECT_TRUE(log.empty());

  fs::remove(record_path());
  ASSERT_TRUE(write_loader_record(dir.path(), "paper", "1.21.1", std::nullopt, std::nullopt, sink).has_value());
  EXPECT_EQ(record_text(), R"({"loader":"paper","mcVersion":"1.21.1"})");
}

TEST_F(LoaderRecordFolder, ReadsOnlyAJsonObject) {
  EXPECT_EQ(read_loader_record(dir.path()), std::nullopt);
  for (std::string_view text : {"[1,2]", "   \n", "", "{\"loader\":", "\"paper\""}) {
    test::write_file(record_path(), text);
    EXPECT_EQ(read_loader_record(dir.path()), std::nullopt) << text;
  }
  test::write_file(record_path(), R"({"loader":"paper"})");
  EXPECT_EQ(read_loader_record(dir.path()), parse(R"({"loader":"paper"})"));
}

TEST_F(LoaderRecordFolder, ADamagedRecordIsMovedAsideBeforeANewOneIsWritten) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  const Case cases[] = {
      {"damaged text", [](const fs::path& p) { test::write_file(p, "{\"mods\":{\"a\":"); }, "it is not JSON"},
      {"a list", [](const fs::path& p) { test::write_file(p, "[]"); }, "it is not a JSON object"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory"},
      // The game writes the folder, so it can put one there; it is never waited on.
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
  };
  for (const Case& c : cases) {
    test::TempDir folder;
    log.clear();
    c.make(folder / ".vantrel-loader.json");
    std::expected<void, std::string> written;
    EXPECT_TRUE(test::ends_without_waiting_on(folder / ".vantrel-loader.json", [&] {
      written = write_loader_record(folder.path(), "vanilla", "1.21.1", std::nullopt, std::nullopt, sink);
    })) << c.name;
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(test::read_file(folder / ".vantrel-loader.json"), R"({"loader":"vanilla","mcVersion":"1.21.1"})")
        << c.name;
    EXPECT_TRUE(fs::exists(folder / ".vantrel-loader.json.damaged")) << c.name;
    EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] The server's loader record could not be read (" + c.cause +
                                            "); it was kept as .vantrel-loader.json.damaged."})
        << c.name;
  }
  const std::string damaged = "{\"mods\":{\"a\":";
  test::TempDir folder;
  test::write_file(folder / ".vantrel-loader.json", damaged);
  ASSERT_TRUE(write_loader_record(folder.path(), "vanilla", "1.21.1", std::nullopt, std::nullopt, sink).has_value());
  EXPECT_EQ(test::read_file(folder / ".vantrel-loader.json.damaged"), damaged);
}

// A game or a mod can plant a link at the record's name that leads to a record elsewhere:
// it is no record of this folder. It is neither read (its mods would be taken for this
// server's) nor written through; the new record replaces it and the file it leads to is
// left as it was.
TEST_F(LoaderRecordFolder, ALinkAtTheRecordIsNeitherReadNorWrittenThrough) {
  test::OutsideFile outside(dir / "outside",
                            std::string(R"({"loader":"fabric","mcVersion":"1.20.1",)") + std::string(kKeptKeys) + "}");
  test::TempDir folder;
  fs::create_symlink(outside.path(), folder / ".vantrel-loader.json");
  EXPECT_EQ(read_loader_record(folder.path()), std::nullopt);
  ASSERT_TRUE(write_loader_record(folder.path(), "vanilla", "1.21.1", std::nullopt, std::nullopt, sink).has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / ".vantrel-loader.json")));
  EXPECT_EQ(test::read_file(folder / ".vantrel-loader.json"), R"({"loader":"vanilla","mcVersion":"1.21.1"})");
  EXPECT_TRUE(outside.unchanged());
}

TEST_F(LoaderRecordFolder, ADamagedRecordThatCannotBeMovedIsNotReplaced) {
  // The folder in the way of the rename is not empty, so the rename fails.
  fs::create_directories(dir / ".vantrel-loader.json.damaged/x");
  test::write_file(record_path(), "not json");
  auto written = write_loader_record(dir.path(), "vanilla", "1.21.1", std::nullopt, std::nullopt, sink);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with(
      "The server's loader record could not be written: could not keep the damaged record: "))
      << written.error();
  EXPECT_EQ(record_text(), "not json");
}

TEST_F(LoaderRecordFolder, AWriteCutShortLeavesTheOldRecordWhole) {
  const std::string old =
      std::string("{\"loader\":\"fabric\",\"mcVersion\":\"1.20.1\",") + std::string(kKeptKeys) + "}";
  test::write_file(record_path(), old);
  ::chmod(record_path().c_str(), 0640);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file size limit smaller than the new record: the write fails part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_loader_record(dir.path(), "forge", "1.20.1", "1.20.1-47.2.0", "1.20.1-47.2.0", LogSink());
    ::_exit(written.has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(record_text(), old);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".vantrel-loader.json"});

  // A whole write keeps the record's mode.
  ASSERT_TRUE(write_loader_record(dir.path(), "forge", "1.20.1", std::nullopt, std::nullopt, sink).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(record_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(LoaderRecordRules, VersionDifferenceAndTheEffectiveLoaderVersion) {
  const core::json::Value record =
      parse(R"({"loader":"fabric","mcVersion":"1.21.1","loaderVersion":"0.16.5","installedLoaderVersion":"0.16.5"})");
  EXPECT_FALSE(record_loader_version_differs(record, "0.16.5"));
  EXPECT_TRUE(record_loader_version_differs(record, "0.16.4"));
  EXPECT_TRUE(record_loader_version_differs(parse(R"({"loaderVersion":47.2})"), "47.2"));
  EXPECT_TRUE(record_loader_version_differs(parse(R"({})"), ""));

  struct Case {
    std::optional<std::string> requested;
    std::optional<core::json::Value> record;
    std::string_view loader, mc;
    std::optional<std::string> effective;
  };
  const Case cases[] = {
      {std::nullopt, record, "fabric", "1.21.1", "0.16.5"},
      {std::nullopt, record, "quilt", "1.21.1", std::nullopt},
      {std::nullopt, record, "fabric", "1.21", std::nullopt},
      {"0.15.11", record, "fabric", "1.21.1", "0.15.11"},
      {std::nullopt, std::nullopt, "fabric", "1.21.1", std::nullopt},
      {std::nullopt, parse(R"({"loader":"fabric","mcVersion":"1.21.1","installedLoaderVersion":5})"), "fabric",
       "1.21.1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_loader_version(c.requested, c.record, c.loader, c.mc), c.effective) << c.loader << c.mc;
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
