#include "game/minecraft/install/loader_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "x");
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(InstalledLoaderFilesPresent, LooksForEachLoadersFilesOfTheVersion) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string script;  // run.sh, when not empty
    std::string_view loader, mc;
    bool present;
  };
  const std::string forge_script = "java @libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt\n";
  const std::string neo_script = "java @libraries/net/neoforged/neoforge/21.0.167/unix_args.txt\n";
  const Case cases[] = {
      {"fabric", {"fabric-server-launch.jar"}, "", "fabric", "1.21.1", true},
      {"quilt without its jar", {"fabric-server-launch.jar"}, "", "quilt", "1.21.1", false},
      {"spigot", {"spigot_server-1.21.1.jar"}, "", "spigot", "1.21.1", true},
      {"bukkit", {"craftbukkit_server-1.21.1.jar"}, "", "bukkit", "1.21.1", true},
      {"bukkit of another version", {"craftbukkit_server-1.21.jar"}, "", "bukkit", "1.21.1", false},
      {"paper", {"paper-1.21.1-130.jar"}, "", "paper", "1.21.1", true},
      {"paper of another version", {"paper-1.21.10-5.jar", "paper-1.21.1.jar"}, "", "paper", "1.21.1", false},
      {"forge script", {}, forge_script, "forge", "1.20.1", true},
      {"forge script of another version", {}, forge_script, "forge", "1.20", false},
      {"forge libraries",
       {"libraries/net/minecraftforge/forge/1.12.2-14.23.5.2860/x.jar"},
       "",
       "forge",
       "1.12.2",
       true},
      {"forge libraries of another version",
       {"libraries/net/minecraftforge/forge/1.12-14.21.1/x.jar"},
       "",
       "forge",
       "1.12.2",
       false},
      {"neoforge script", {}, neo_script, "neoforge", "1.21", true},
      {"neoforge script of another version", {}, neo_script, "neoforge", "1.21.1", false},
      {"neoforge libraries", {"libraries/net/neoforged/neoforge/20.4.237/x.jar"}, "", "neoforge", "1.20.4", true},
      {"vanilla", {"server.jar"}, "", "vanilla", "1.21.1", false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    for (const std::string& file : c.files) touch(dir / file);
    if (!c.script.empty()) test::write_file(dir / "run.sh", c.script);
    EXPECT_EQ(installed_loader_files_present(dir.path(), c.loader, c.mc), c.present) << c.name;
  }
}

TEST(RemovePreviousLoaderFiles, RemovesTheLoadersFilesAndKeepsEverythingElse) {
  test::TempDir dir;
  const std::vector<std::string> removed{"run.bat",
                                         "run.sh",
                                         "user_jvm_args.txt",
                                         "server.jar",
                                         "fabric-server-launch.jar",
                                         "quilt-server-launch.jar",
                                         "paper-1.21.1-130.jar",
                                         "spigot_server-1.21.1.jar",
                                         "craftbukkit_server-1.21.1.jar",
                                         "minecraft_server.1.12.2.jar",
                                         "Minecraft_Server.1.12.2.JAR",
                                         "forge-1.12.2-14.23.5.2860-universal.jar",
                                         "FORGE-1.12.2.jar"};
  const std::vector<std::string> kept{"forge-1.12.2-14.23.5.2860-installer.jar",
                                      "Paper-1.21.1-130.jar",
                                      "paper.yml",
                                      "_fabric-installer.jar",
                                      "eula.txt",
                                      "server.properties",
                                      "mods/fabric-api.jar",
                                      "plugins/a.jar",
                                      "world/level.dat",
                                      "paper-1.21.1.jar.bak"};
  for (const auto& name : removed) touch(dir / name);
  for (const auto& name : kept) touch(dir / name);
  touch(dir / "libraries/net/fabricmc/fabric-loader/0.16.5/fabric-loader-0.16.5.jar");
  test::write_file(dir / ".vantrel-loader.json",
                   R"({"loader":"fabric","mcVersion":"1.21.1","installedLoaderVersion":"0.16.5",)"
                   R"("mods":{"p":{"filePath":"mods/fabric-api.jar"}}})");

  remove_previous_loader_files(dir.path(), LogSink());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{".vantrel-loader.json", "forge-1.12.2-14.23.5.2860-installer.jar",
                                   "Paper-1.21.1-130.jar", "paper.yml", "_fabric-installer.jar", "eula.txt",
                                   "server.properties", "mods", "plugins", "world", "paper-1.21.1.jar.bak"}));
  EXPECT_EQ(test::read_file(dir / ".vantrel-loader.json"), R"({"mods":{"p":{"filePath":"mods/fabric-api.jar"}}})");
  EXPECT_TRUE(fs::exists(dir / "mods/fabric-api.jar"));
}

TEST(RemovePreviousLoaderFiles, ARecordWithoutOtherInstallersKeysGoesAndADamagedOneIsKept) {
  test::TempDir plain;
  test::write_file(plain / ".vantrel-loader.json", R"({"loader":"paper","mcVersion":"1.21.1"})");
  remove_previous_loader_files(plain.path(), LogSink());
  EXPECT_FALSE(fs::exists(plain / ".vantrel-loader.json"));

  test::TempDir damaged;
  test::write_file(damaged / ".vantrel-loader.json", "{\"mods\":");
  std::vector<std::string> log;
  remove_previous_loader_files(damaged.path(), [&](std::string_view line) { log.emplace_back(line); });
  EXPECT_FALSE(fs::exists(damaged / ".vantrel-loader.json"));
  EXPECT_EQ(test::read_file(damaged / ".vantrel-loader.json.damaged"), "{\"mods\":");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] The server's loader record could not be read (it is not "
                                          "JSON); it was kept as .vantrel-loader.json.damaged."});
}

TEST(DetectInstalledLoaderVersion, ReadsFabricsOnlyLoaderAndTheForgeScripts) {
  test::TempDir dir;
  const fs::path loader = dir / "libraries/net/fabricmc/fabric-loader";
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "fabric"), std::nullopt);
  touch(loader / "0.16.5/fabric-loader-0.16.5.jar");
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "fabric"), "0.16.5");
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "quilt"), std::nullopt);
  touch(loader / "0.16.4/fabric-loader-0.16.4.jar");
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "fabric"), std::nullopt);

  test::write_file(dir / "run.sh", "java @libraries/net/neoforged/neoforge/21.0.167/unix_args.txt\n");
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "neoforge"), "21.0.167");
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "forge"), std::nullopt);
  EXPECT_EQ(detect_installed_loader_version(dir.path(), "vanilla"), std::nullopt);
}

TEST(FolderEntryPrefixes, MatchPaperJarsAndVersionPrefixes) {
  test::TempDir dir;
  touch(dir / "paper-1.21.1-130.jar.part");
  touch(dir / "1.20-46.0.0");
  auto check = [&](auto&& test_listing) {
    auto listing = supervisor::FolderListing::open(dir.path());
    EXPECT_TRUE(listing.has_value());
    return listing && test_listing(*listing);
  };
  EXPECT_FALSE(check([](auto& l) { return has_paper_jar_for("1.21.1", l); }));
  EXPECT_TRUE(check([](auto& l) { return has_entry_with_prefix("1.20", l); }));
  EXPECT_FALSE(check([](auto& l) { return has_entry_with_prefix("1.20.1", l); }));
  touch(dir / "paper-1.21.1-131.jar");
  EXPECT_TRUE(check([](auto& l) { return has_paper_jar_for("1.21.1", l); }));
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
