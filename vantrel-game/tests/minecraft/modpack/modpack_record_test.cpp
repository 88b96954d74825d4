#include "game/minecraft/modpack/modpack_record.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;

class ModpackRecord : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::vector<std::string> log;
  minecraft_install::LogSink sink = [this](std::string_view line) { log.emplace_back(line); };

  ModpackRecord() { fs::create_directories(dir / "mods"); }
  void mod(std::string_view name) { test::write_file(dir / "mods" / name, "jar"); }
  [[nodiscard]] std::string record() const { return test::read_file(dir / ".vantrel-loader.json"); }
};

TEST_F(ModpackRecord, RemovesThePreviousPacksModsTheNewOneLacks) {
  for (std::string_view name : {"a.jar", "b.jar", "mine.jar", "user.jar"}) mod(name);
  test::write_file(dir / "a-sibling.jar", "outside mods");
  test::write_file(dir / ".vantrel-loader.json",
                   R"({"loader":"fabric","mcVersion":"1.20.1","mods":{"p":{"filePath":"mods/mine.jar","x":1}},)"
                   R"("modpackFiles":["a.jar","b.jar","mine.jar","gone.jar","../a-sibling.jar",".."],)"
                   R"("modpackProjects":["old"]})");
  ASSERT_TRUE(write_modpack_record(dir.path(), {"b.jar", "c.jar"}, {"P1", "P2"}, sink).has_value());
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] Removing a.jar: the modpack no longer has it."});
  EXPECT_FALSE(fs::exists(dir / "mods/a.jar"));
  for (std::string_view kept : {"b.jar", "mine.jar", "user.jar"}) EXPECT_TRUE(fs::exists(dir / "mods" / kept));
  EXPECT_TRUE(fs::exists(dir / "a-sibling.jar"));
  EXPECT_EQ(record(), R"({"loader":"fabric","mcVersion":"1.20.1","modpackFiles":["b.jar","c.jar"],)"
                      R"("modpackProjects":["P1","P2"],"mods":{"p":{"filePath":"mods/mine.jar","x":1}}})");
}

TEST_F(ModpackRecord, AnInstallWithoutAPackEmptiesOnlyWhatThereIs) {
  const std::string untouched = R"({"loader":"paper","mcVersion":"1.21.1","modpackFiles":[]})";
  test::write_file(dir / ".vantrel-loader.json", untouched);
  ASSERT_TRUE(write_modpack_record(dir.path(), {}, {}, sink).has_value());
  EXPECT_EQ(record(), untouched);

  test::write_file(dir / ".vantrel-loader.json", R"({"loader":"paper","modpackProjects":["x"]})");
  ASSERT_TRUE(write_modpack_record(dir.path(), {}, {}, sink).has_value());
  EXPECT_EQ(record(), R"({"loader":"paper","modpackFiles":[],"modpackProjects":[]})");

  mod("a.jar");
  test::write_file(dir / ".vantrel-loader.json", R"({"modpackFiles":["a.jar",7]})");
  ASSERT_TRUE(write_modpack_record(dir.path(), {}, {}, sink).has_value());
  EXPECT_TRUE(fs::exists(dir / "mods/a.jar"));
  EXPECT_EQ(record(), R"({"modpackFiles":["a.jar",7]})");
}

TEST_F(ModpackRecord, ADamagedRecordIsKeptAside) {
  test::write_file(dir / ".vantrel-loader.json", "{\"modpackFiles\":[");
  ASSERT_TRUE(write_modpack_record(dir.path(), {"a.jar"}, {"P"}, sink).has_value());
  EXPECT_EQ(test::read_file(dir / ".vantrel-loader.json.damaged"), "{\"modpackFiles\":[");
  EXPECT_EQ(record(), R"({"modpackFiles":["a.jar"],"modpackProjects":["P"]})");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] The server's loader record could not be read (it is not JSON); "
                                          "it was kept as .vantrel-loader.json.damaged."});
}

TEST_F(ModpackRecord, NothingOutsideTheServerFolderIsDeleted) {
  test::TempDir elsewhere;
  test::write_file(elsewhere / "a.jar", "someone else's");
  test::write_file(elsewhere / "b.jar", "someone else's");
  mod("c.jar");
  fs::create_symlink(elsewhere / "b.jar", dir / "mods/b.jar");
  const std::string old_record = R"({"modpackFiles":["a.jar","b.jar","c.jar"]})";
  test::write_file(dir / ".vantrel-loader.json", old_record);

  // A pack's jar that is a link goes as a link; what it points to stays.
  ASSERT_TRUE(write_modpack_record(dir.path(), {"c.jar"}, {}, sink).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "mods/b.jar"));
  EXPECT_EQ(test::read_file(elsewhere / "b.jar"), "someone else's");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] Removing b.jar: the modpack no longer has it."});

  // A mods folder that leads out of the server folder is not touched at all.
  fs::remove_all(dir / "mods");
  fs::create_directory_symlink(elsewhere.path(), dir / "mods");
  test::write_file(dir / ".vantrel-loader.json", old_record);
  log.clear();
  ASSERT_TRUE(write_modpack_record(dir.path(), {}, {}, sink).has_value());
  EXPECT_TRUE(fs::exists(elsewhere / "a.jar"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(record(), R"({"modpackFiles":[],"modpackProjects":[]})");

  // A link that stays inside the server folder is followed.
  fs::remove(dir / "mods");
  fs::create_directories(dir / "data/mods");
  test::write_file(dir / "data/mods/a.jar", "jar");
  fs::create_directory_symlink("data/mods", dir / "mods");
  test::write_file(dir / ".vantrel-loader.json", old_record);
  ASSERT_TRUE(write_modpack_record(dir.path(), {}, {}, sink).has_value());
  EXPECT_FALSE(fs::exists(dir / "data/mods/a.jar"));

  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(ModpackRecord, AnUnreadableRecordDeletesNothingAndIsKeptAside) {
  mod("a.jar");
  fs::create_directories(dir / ".vantrel-loader.json");
  ASSERT_TRUE(write_modpack_record(dir.path(), {"b.jar"}, {"P"}, sink).has_value());
  EXPECT_TRUE(fs::is_directory(dir / ".vantrel-loader.json.damaged"));
  EXPECT_TRUE(fs::exists(dir / "mods/a.jar"));
  EXPECT_EQ(record(), R"({"modpackFiles":["b.jar"],"modpackProjects":["P"]})");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] The server's loader record could not be read (Is a directory); "
                                          "it was kept as .vantrel-loader.json.damaged."});

  // When it cannot be kept aside, nothing is replaced and the install hears why.
  const std::string damaged = R"({"modpackFiles":["a.jar"],)";
  test::write_file(dir / ".vantrel-loader.json", damaged);
  test::write_file(dir / ".vantrel-loader.json.damaged/x", "in the way");
  auto written = write_modpack_record(dir.path(), {}, {}, sink);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with(
      "The server's modpack record could not be written: could not keep the damaged record: "))
      << written.error();
  EXPECT_EQ(record(), damaged);
  EXPECT_TRUE(fs::exists(dir / "mods/a.jar"));
}

}  // namespace
}  // namespace vantrel::game::minecraft_modpack
