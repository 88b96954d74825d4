#include "core/engine/client/store_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::core::client {
namespace {

TEST(StorePaths, ApplicationIdsAndAppsFolderTargets) {
  for (const std::string& id : {std::string("App"), std::string("Game.Main"), "A" + std::string(63, '1')}) {
    EXPECT_TRUE(is_application_id(id)) << id;
  }
  for (const std::string& id :
       {std::string("1App"), std::string("App_1"), std::string(""), "A" + std::string(64, 'b')}) {
    EXPECT_FALSE(is_application_id(id)) << id;
  }
  EXPECT_EQ(apps_folder_target("Name_0123456789abc", "Game.Main"), "shell:AppsFolder\\Name_0123456789abc!Game.Main");
  EXPECT_EQ(apps_folder_target("Ab_0123456789abc", "App"), std::nullopt);
  EXPECT_EQ(apps_folder_target("Name_0123456789abc", "App_1"), std::nullopt);
}

TEST(StorePaths, SteamClientPaths) {
  EXPECT_EQ(is_windows_steam_path("C:/Program Files (x86)/Steam/STEAM.EXE"),
            "C:\\Program Files (x86)\\Steam\\STEAM.EXE");
  EXPECT_EQ(is_windows_steam_path("d:\\steam.exe"), "d:\\steam.exe");
  for (std::string_view refused :
       {"C:\\Steam\\..\\steam.exe", "Steam\\steam.exe", "C:steam.exe", "1:\\steam.exe", "C:\\Steam\\steam.exe.bak",
        "C:\\Steam\\xsteam.exe", "C:\\St\x01m\\steam.exe", "C:\\St\xc2\x85m\\steam.exe", "C:\\"}) {
    EXPECT_EQ(is_windows_steam_path(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(steam_install_dir(SteamApp{.library = "D:\\SteamLibrary\\/", .install_dir = "Game", .app_id = 1}),
            "D:\\SteamLibrary\\steamapps\\common\\Game");
}

TEST(StorePaths, PlainRelativePathsAndExecutables) {
  for (std::string_view plain : {"game.exe", "bin/game.exe", "bin\\x64\\game.exe", "a..b/c"}) {
    EXPECT_TRUE(is_plain_relative_path(plain)) << plain;
  }
  for (std::string_view refused : {"", "/game.exe", "\\game.exe", "C:game.exe", "bin//game.exe", "./game.exe",
                                   "bin/../game.exe", "bin/", "ga\tme.exe"}) {
    EXPECT_FALSE(is_plain_relative_path(refused)) << refused;
  }
  const InstalledPackage package{.family_name = "Name_0123456789abc",
                                 .install_location = "C:\\XboxGames\\Game\\Content\\",
                                 .signature_kind = "Store",
                                 .excluded = false,
                                 .app_ids = {"Game"},
                                 .apps = {{"Other", "other.exe"}, {"GAME", "bin/game.exe"}, {"Game", "second.exe"}}};
  EXPECT_EQ(installed_executable_path(package, "game"), "C:\\XboxGames\\Game\\Content\\bin\\game.exe");
  EXPECT_EQ(installed_executable_path(package, "Missing"), std::nullopt);
  InstalledPackage escaping = package;
  escaping.apps = {{"Game", "../evil.exe"}};
  EXPECT_EQ(installed_executable_path(escaping, "Game"), std::nullopt);
}

TEST(StorePaths, ProcessesInsideAnInstallFolder) {
  EXPECT_EQ(normalise_windows_path("\\\\?\\C:/Games/Game\\\\"), "c:\\games\\game");
  EXPECT_TRUE(path_inside_folder("\\\\?\\C:\\GAMES\\GAME\\bin\\game.exe", "c:/games/game/"));
  EXPECT_TRUE(path_inside_folder("C:\\Games\\Game\\g", "C:\\Games\\Game"));
  EXPECT_FALSE(path_inside_folder("C:\\Games\\Game", "C:\\Games\\Game"));
  EXPECT_FALSE(path_inside_folder("C:\\Games\\Game\\", "C:\\Games\\Game"));
  EXPECT_FALSE(path_inside_folder("C:\\Games\\Game2\\game.exe", "C:\\Games\\Game"));
  EXPECT_FALSE(path_inside_folder("C:\\game.exe", ""));
}

TEST(StorePaths, FindsTheFirstStorePackageOfTheFamily) {
  const auto package = [](std::string family, std::string kind, bool excluded, std::string location,
                          std::vector<std::string> ids) {
    return InstalledPackage{.family_name = std::move(family),
                            .install_location = std::move(location),
                            .signature_kind = std::move(kind),
                            .excluded = excluded,
                            .app_ids = std::move(ids),
                            .apps = {}};
  };
  ClientMachine machine;
  machine.packages = {
      package("Name_0123456789abc", "Developer", false, "C:\\a", {"Game"}),
      package("Name_0123456789abc", "Store", true, "C:\\b", {"Game"}),
      package("Name_0123456789abc", "Store", false, "", {"Game"}),
      package("NAME_0123456789ABC", "Store", false, "C:\\d", {"game"}),
      package("Name_0123456789abc", "Store", false, "C:\\e", {"Game"}),
  };
  const InstalledPackage* found = find_installed_package(machine, "name_0123456789abc", "GAME");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->install_location, "C:\\d");
  // The first qualifying package decides: without the application id, the search ends.
  EXPECT_EQ(find_installed_package(machine, "Name_0123456789abc", "Other"), nullptr);
  EXPECT_EQ(find_installed_package(machine, "Else_0123456789abc", "Game"), nullptr);
}

}  // namespace
}  // namespace vantrel::core::client
