#include "game/minecraft/install/run_scripts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeoForgeArgs = "libraries/net/neoforged/neoforge/20.4.237/unix_args.txt";

// What a NeoForge installer writes: both scripts and the argument file they name.
void write_neoforge_install(const fs::path& folder) {
  fs::create_directories((folder / kNeoForgeArgs).parent_path());
  test::write_file(folder / kNeoForgeArgs, "-cp x\n");
  test::write_file(folder / "user_jvm_args.txt", "-Xmx2G\n");
  test::write_file(folder / "run.sh",
                   "#!/usr/bin/env sh\n# Add custom JVM arguments to the user_jvm_args.txt\n"
                   "java @user_jvm_args.txt @libraries/net/neoforged/neoforge/20.4.237/unix_args.txt \"$@\"\n");
  test::write_file(folder / "run.bat",
                   "@echo off\r\nREM Forge requires a configured set of both JVM and program arguments.\r\n"
                   "java \"@user_jvm_args.txt\" \"@libraries/net/neoforged/neoforge/20.4.237/unix_args.txt\" %*\r\n"
                   "pause\r\n");
}

TEST(ReadRunScriptArgs, NamesTheLibraryArgumentFilesTheScriptsPointAt) {
  test::TempDir dir;
  write_neoforge_install(dir.path());
  const std::vector<std::string> expected{"@libraries/net/neoforged/neoforge/20.4.237/unix_args.txt"};
  EXPECT_EQ(read_run_script_args(dir.path()), expected);

  // run.bat alone, with its quotes and "%*", gives the same.
  fs::remove(dir / "run.sh");
  EXPECT_EQ(read_run_script_args(dir.path()), expected);
}

TEST(ReadRunScriptArgs, KeepsOrderAndRepeatsAndSkipsScriptsThatNameNothingUsable) {
  test::TempDir dir;
  fs::create_directories(dir / "libraries/x");
  test::write_file(dir / "libraries/x/a.txt", "");
  test::write_file(dir / "libraries/x/B.TXT", "");
  test::write_file(dir / "run.sh", "java @libraries/x/missing.txt\n");
  test::write_file(dir / "run.bat",
                   "java @LIBRARIES/x/a.txt @libraries/x/a.txt @libraries/x/B.TXT @libraries/x/a.txt%*@lib.txt\n");
  // run.sh names nothing that exists; run.bat's existing names count, as written.
  EXPECT_EQ(read_run_script_args(dir.path()),
            (std::vector<std::string>{"@libraries/x/a.txt", "@libraries/x/B.TXT", "@libraries/x/a.txt"}));

  // A script that is not UTF-8 is not read.
  test::write_file(dir / "run.bat", "java @libraries/x/a.txt \xff\n");
  EXPECT_EQ(read_run_script_args(dir.path()), std::nullopt);
}

TEST(ReadRunScriptArgs, SearchesTheLibrariesWhenTheScriptsNameNoExistingFile) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::vector<std::string>> args;
  };
  const Case cases[] = {
      {{"libraries/a/win_server_args.txt", "libraries/b/unix_args.txt"},
       std::vector<std::string>{"@libraries/b/unix_args.txt"}},
      {{"libraries/a/win_server_args.txt"}, std::vector<std::string>{"@libraries/a/win_server_args.txt"}},
      {{"libraries/a/win_server_args.txt", "libraries/c/win_server_args.txt"},
       std::vector<std::string>{"@libraries/a/win_server_args.txt"}},
      {{"libraries/a/b/c/unix_args.txt", "libraries/b/unix_args.txt"},
       std::vector<std::string>{"@libraries/a/b/c/unix_args.txt"}},
      {{"libraries/a/other.txt"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "run.sh", "java @libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt\n");
    for (const std::string& file : c.files) {
      fs::create_directories((dir / file).parent_path());
      test::write_file(dir / file, "");
    }
    EXPECT_EQ(read_run_script_args(dir.path()), c.args) << (c.files.empty() ? "" : c.files.front());
  }
}

TEST(FindArgsFiles, FollowsLinksButEntersNoFolderTwice) {
  test::TempDir dir;
  const fs::path libraries = dir / "libraries";
  fs::create_directories(libraries / "a/b");
  fs::create_directory_symlink(libraries, libraries / "a/b/up");
  fs::create_directory_symlink(libraries / "a", libraries / "a/self");
  std::optional<fs::path> win;
  EXPECT_EQ(find_args_files(libraries, win), std::nullopt);
  EXPECT_EQ(win, std::nullopt);

  // A link to a folder outside is followed.
  fs::create_directories(dir / "elsewhere/deep");
  test::write_file(dir / "elsewhere/deep/unix_args.txt", "");
  test::write_file(libraries / "a/win_server_args.txt", "");
  fs::create_directory_symlink(dir / "elsewhere", libraries / "z");
  EXPECT_EQ(find_args_files(libraries, win), libraries / "z/deep/unix_args.txt");
  EXPECT_EQ(win, libraries / "a/win_server_args.txt");

  std::optional<fs::path> untouched;
  EXPECT_EQ(find_args_files(dir / "missing", untouched), std::nullopt);
}

TEST(RunScriptMentions, ReadsTheBuildAfterTheLibraryPathRunBatFirst) {
  test::TempDir dir;
  EXPECT_EQ(run_script_mentions(dir.path(), "minecraftforge/forge/"), std::nullopt);
  test::write_file(dir / "run.sh", "java @libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt \"$@\"\n");
  EXPECT_EQ(run_script_mentions(dir.path(), "minecraftforge/forge/"), "1.20.1-47.2.0");
  EXPECT_EQ(run_script_mentions(dir.path(), "neoforged/neoforge/"), std::nullopt);

  test::write_file(dir / "run.bat", "java @libraries/net/minecraftforge/forge/1.20.1-47.1.0/win_args.txt %*\r\n");
  EXPECT_EQ(run_script_mentions(dir.path(), "minecraftforge/forge/"), "1.20.1-47.1.0");

  // No "/" after the path: the other script is read.
  test::write_file(dir / "run.bat", "rem minecraftforge/forge/1.20.1");
  EXPECT_EQ(run_script_mentions(dir.path(), "minecraftforge/forge/"), "1.20.1-47.2.0");
  test::write_file(dir / "run.bat", "minecraftforge/forge//");
  EXPECT_EQ(run_script_mentions(dir.path(), "minecraftforge/forge/"), "");
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
