#include "game/runner/job/pre_start_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using core::descriptor::GameDescriptor;
using core::descriptor::HostProgram;
using core::descriptor::Platform;
using core::descriptor::RuntimeSource;
using test::TempDir;

GameDescriptor fixture_game(RuntimeSource source = RuntimeSource::direct) {
  GameDescriptor game;
  game.id = "fixture";
  game.name = "Fixture Game";
  game.hosts = {"linux-x64"};
  Platform platform;
  platform.runtime.source = source;
  platform.launch.exe = "bin/server";
  game.platforms["linux-x64"] = platform;
  return game;
}

RunnerError invalid(const char* message) { return RunnerError{RunnerErrorCode::descriptor_invalid, message}; }

TEST(ResolveServerFolder, MakesFolderArgumentsAbsoluteWithoutTouchingThem) {
  EXPECT_EQ(resolve_server_folder("servers/a"), fs::current_path() / "servers/a");
  EXPECT_EQ(resolve_server_folder("/srv/../games//a/."), fs::path("/srv/../games//a/."));
  EXPECT_EQ(resolve_server_folder(""),
            std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, "Choose a folder for this server."}));
  EXPECT_FALSE(fs::exists(fs::current_path() / "servers/a")) << "nothing is created";
}

TEST(ResolveServerFolder, AGoneCurrentFolderCannotBeRead) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::create_directory(dir / "gone");
  ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
  fs::remove(dir / "gone");
  auto resolved = resolve_server_folder("servers/a");
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(resolved,
            std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, "The current folder cannot be read."}));
  EXPECT_EQ(resolve_server_folder("/abs"), fs::path("/abs"));
}

TEST(CheckGameFilePath, PlacesRelativePathsInsideTheBase) {
  TempDir dir;
  const fs::path base = dir.path();
  fs::create_directories(base / "config");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "linked");
  fs::create_symlink(base / "config/real.ini", base / "config/link.ini");

  struct Case {
    std::string_view relative;
    std::expected<fs::path, RunnerError> placed;
  };
  const Case cases[] = {
      {"config/./game.ini", base / "config/game.ini"},
      {"config//game.ini", base / "config/game.ini"},
      {"new/folders/not/there/yet.txt", base / "new/folders/not/there/yet.txt"},
      {"", base},
      {"./", base},
      {"config/../game.ini", std::unexpected(invalid("A game file would leave its server folder."))},
      {"..", std::unexpected(invalid("A game file would leave its server folder."))},
      {"/etc/passwd", std::unexpected(invalid("A game file would leave its server folder."))},
      {"C:/game.ini", std::unexpected(invalid("A game file must use a relative path inside its server folder."))},
      {"config\\game.ini", std::unexpected(invalid("A game file must use a relative path inside its server folder."))},
      // The system would see only what comes before a NUL: "..", or "config".
      {std::string_view("..\0", 3),
       std::unexpected(invalid("A game file must use a relative path inside its server folder."))},
      {std::string_view("config\0/x", 9),
       std::unexpected(invalid("A game file must use a relative path inside its server folder."))},
      {"config/line\nbreak.ini",
       std::unexpected(invalid("A game file must use a relative path inside its server folder."))},
      // A link is refused even when it points inside the base, and also as the last part.
      {"linked/game.ini", std::unexpected(invalid("A game file cannot be written through a symbolic link."))},
      {"config/link.ini", std::unexpected(invalid("A game file cannot be written through a symbolic link."))},
  };
  for (const Case& c : cases) EXPECT_EQ(check_game_file_path(base, c.relative), c.placed) << c.relative;
}

TEST(CheckGameFilePath, TheBaseItselfIsNotExamined) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "base-link");
  EXPECT_EQ(check_game_file_path(dir / "base-link", "world/level.dat"), dir / "base-link" / "world/level.dat");
}

TEST(RuntimeFolderForPlatform, FindsTheGamesFolderUnderTheRoot) {
  TempDir dir;
  EXPECT_EQ(runtime_folder_for_platform(fixture_game(), "linux-x64", dir.path(), std::nullopt), dir / "fixture");

  GameDescriptor vendor = fixture_game(RuntimeSource::vendor);
  EXPECT_EQ(runtime_folder_for_platform(vendor, "linux-x64", dir.path(), "1.4.5"), dir / "fixture" / "1.4.5");
  auto no_version = runtime_folder_for_platform(vendor, "linux-x64", dir.path(), std::nullopt);
  ASSERT_FALSE(no_version.has_value());
  EXPECT_EQ(no_version.error().code, RunnerErrorCode::descriptor_invalid);
  EXPECT_EQ(no_version.error().message,
            "Fixture Game is downloaded in the version a player chooses, and Vantrel was not told which version to "
            "use. This is a bug in Vantrel rather than something you can fix.");
  auto bad_version = runtime_folder_for_platform(vendor, "linux-x64", dir.path(), "1.4/../x");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error(),
            invalid("\"1.4/../x\" is not a version Vantrel can download: a version is numbers separated by dots, such "
                    "as 1.4.5.8."));
}

TEST(InstalledBuild, NeedsTheMarkerAndTheInstalledFiles) {
  TempDir dir;
  const fs::path folder = dir.path();
  GameDescriptor game = fixture_game();

  fs::create_directories(folder / "bin");
  test::write_file(folder / "bin/server", "#!/bin/sh\n");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), std::nullopt) << "no marker";

  test::write_file(folder / ".vantrel-build", "3f2a9c0d1e4b\n");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), "3f2a9c0d1e4b");

  fs::remove(folder / "bin/server");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), std::nullopt) << "no server program";
  fs::create_directory(folder / "bin/server");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), std::nullopt) << "a folder is no program";
  fs::remove(folder / "bin/server");
  test::write_file(folder / "server.real", "#!/bin/sh\n");
  fs::create_symlink(folder / "server.real", folder / "bin/server");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), "3f2a9c0d1e4b") << "links are followed";

  // A Java game's program is the host's Java: only the marker counts.
  game.platforms["linux-x64"].launch.program = HostProgram::java;
  game.platforms["linux-x64"].launch.exe = "server.jar";
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", folder), "3f2a9c0d1e4b");

  EXPECT_EQ(installed_build(game.platforms, "windows-x64", folder), std::nullopt);
}

TEST(InstalledBuild, ABootstrapInstallNeedsEveryFileItProduces) {
  TempDir dir;
  GameDescriptor game = fixture_game(RuntimeSource::bootstrap);
  game.platforms["linux-x64"].runtime.bootstrap.emplace();
  game.platforms["linux-x64"].runtime.bootstrap->produces = {"Server/server.jar", "Assets.zip"};
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "Server");
  test::write_file(dir / "bin/server", "");
  test::write_file(dir / ".vantrel-build", "v2026.01.22");
  test::write_file(dir / "Server/server.jar", "");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", dir.path()), std::nullopt);
  test::write_file(dir / "Assets.zip", "");
  EXPECT_EQ(installed_build(game.platforms, "linux-x64", dir.path()), "v2026.01.22");
}

}  // namespace
}  // namespace vantrel::game::runner
