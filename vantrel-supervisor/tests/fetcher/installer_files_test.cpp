#include "supervisor/fetcher/installer_files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

TEST(PlainRelativePath, AcceptsOnlyOrdinaryNamesInsideTheInstall) {
  struct Case {
    std::string_view text;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"Server/HytaleServer.jar", fs::path("Server/HytaleServer.jar")},
      {"a/./b.txt", fs::path("a/b.txt")},
      {"a//b/", fs::path("a/b")},
      {"Assets.zip", fs::path("Assets.zip")},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"./a", std::nullopt},
      {".", std::nullopt},
      {"../a", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_relative_path(c.text), c.path) << c.text;
}

TEST(SeedFiles, AreWrittenInsideTheWorkFolderAndRefusedOtherwise) {
  test::TempDir dir;
  const std::string long_text(seed_file_limit, 'x');
  std::string wide;
  for (std::size_t i = 0; i < seed_file_limit; ++i) wide += "\xc3\xa9";  // 4096 characters, 8192 bytes
  test::write_file(dir / "config.json", "earlier");
  ASSERT_TRUE(write_seed_files(dir.path(), {{"config.json", "{}"}, {"a/./b.txt", long_text}, {"c/wide.txt", wide}}));
  EXPECT_EQ(test::read_file(dir / "config.json"), "{}");
  EXPECT_EQ(test::read_file(dir / "a/b.txt"), long_text);
  EXPECT_EQ(test::read_file(dir / "c/wide.txt"), wide);

  for (const auto& [path, contents] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "x"}, {"/x", "x"}, {"./x", "x"}, {"big.txt", long_text + "y"}}) {
    auto written = write_seed_files(dir.path(), {{path, contents}});
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error(), "the game's descriptor asks Vantrel to write " + path +
                                   " before installing, which is not a small file inside the install.");
  }
  EXPECT_FALSE(fs::exists(dir / "big.txt"));
}

TEST(MeasureFolderSize, CountsRegularFilesOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  test::write_file(dir / "one", "12345");
  test::write_file(dir / "a/b/two", "123");
  fs::create_symlink(dir / "one", dir / "a/link");
  fs::create_symlink(dir / "a", dir / "folder-link");
  EXPECT_EQ(measure_folder_size(dir.path()), 8u);
  EXPECT_EQ(measure_folder_size(dir / "missing"), 0u);
}

TEST(MoveInstallTree, MovesEverythingAndReplacesWhatIsInTheWay) {
  test::TempDir dir;
  const fs::path from = dir / "work/Server";
  const fs::path to = dir / "runtime/Server";
  fs::create_directories(from / "lib");
  fs::create_directories(from / "mods");
  test::write_file(from / "server.jar", "new");
  test::write_file(from / "lib/a.txt", "a");
  test::write_file(from / "mods/m.jar", "m");
  fs::create_directories(to / "server.jar");  // a folder where a file goes
  test::write_file(to / "mods", "a file where a folder goes");
  test::write_file(to / "world.dat", "kept");

  ASSERT_TRUE(move_install_tree(from, to).has_value());
  EXPECT_EQ(test::read_file(to / "server.jar"), "new");
  EXPECT_EQ(test::read_file(to / "lib/a.txt"), "a");
  EXPECT_EQ(test::read_file(to / "mods/m.jar"), "m");
  EXPECT_EQ(test::read_file(to / "world.dat"), "kept");
  EXPECT_FALSE(fs::exists(from / "server.jar"));
}

TEST(MoveInstallTree, ALinkAnywhereIsRefusedByItsOwnName) {
  test::TempDir dir;
  fs::create_directories(dir / "work/Server/lib");
  fs::create_symlink("/etc/passwd", dir / "work/Server/lib/latest.jar");
  auto moved = move_install_tree(dir / "work/Server", dir / "runtime/Server");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "the game's installer left a link (latest.jar), which Vantrel does not install.");
  EXPECT_EQ(move_install_tree(dir / "work/missing", dir / "runtime/x").error(),
            "Vantrel could not read " + (dir / "work/missing").string() + ".");
}

}  // namespace
}  // namespace vantrel::supervisor
