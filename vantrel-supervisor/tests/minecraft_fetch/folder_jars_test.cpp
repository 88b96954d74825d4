#include "supervisor/minecraft_fetch/folder_jars.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

// Every result of one scan over a fresh listing of the folder, sorted.
template <class Scan>
std::vector<std::string> collect(const fs::path& folder, Scan&& scan) {
  auto listing = FolderListing::open(folder);
  EXPECT_TRUE(listing.has_value());
  std::vector<std::string> names;
  if (!listing) return names;
  while (auto name = scan(*listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderJars, ModsFolderScansTellJarsFromFoldersAndOtherFiles) {
  test::TempDir dir;
  test::write_zip(dir / "a.jar", std::vector<test::ZipEntry>{
                                     test::ZipEntry::file("fabric.mod.json", R"({"id":"a","environment":"client"})")});
  test::write_file(dir / "B.JAR", "not a zip");
  test::write_file(dir / "notes.txt", "text");
  fs::create_directory(dir / "x.jar");

  EXPECT_EQ(collect(dir.path(), [](FolderListing& l) { return find_first_jar(l); }),
            (std::vector<std::string>{"a.jar", "x.jar"}));

  const std::vector<std::string> listed{"a.jar", "b.jar"};
  auto listing = FolderListing::open(dir.path());
  ASSERT_TRUE(listing.has_value());
  std::vector<ScannedModJar> jars;
  while (auto jar = scan_mod_jars(*listing, dir.path(), listed)) jars.push_back(std::move(*jar));
  std::sort(jars.begin(), jars.end(), [](const auto& x, const auto& y) { return x.file_name < y.file_name; });
  ASSERT_EQ(jars.size(), 2u);
  EXPECT_EQ(jars[0].file_name, "B.JAR");
  EXPECT_FALSE(jars[0].listed);
  EXPECT_EQ(jars[0].info, core::minecraft::ModJarInfo{});
  EXPECT_EQ(jars[1].file_name, "a.jar");
  EXPECT_TRUE(jars[1].listed);
  EXPECT_EQ(jars[1].info, (core::minecraft::ModJarInfo{{}, "a", core::minecraft::ModSide::client}));
}

TEST(FolderJars, AnUnreadableJarIsPassedOverAndTheScanGoesOn) {
  test::TempDir dir;
  for (std::string name : {"a.jar", "c.jar"}) test::write_file(dir / name, "x");
  fs::create_symlink(dir / "gone.jar", dir / "b.jar");
  fs::create_directory(dir / "d.jar");
  auto listing = FolderListing::open(dir.path());
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  while (auto jar = scan_mod_jars(*listing, dir.path(), {})) names.push_back(jar->file_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jar", "c.jar"}));
}

TEST(FolderJars, ForgeAndPrefixedScansMatchTheirNames) {
  test::TempDir dir;
  for (std::string name : {"forge-1.20.1-47.2.0-installer.jar", "Forge-1.20.1-47.2.0-Universal.jar", "forge.jar",
                           "spigot-1.21.jar", "Spigot-1.21.jar", "BuildTools.jar", "spigot-1.21.jar.part"}) {
    test::write_file(dir / name, "x");
  }
  EXPECT_EQ(collect(dir.path(), [](FolderListing& l) { return find_forge_jar(l); }),
            std::vector<std::string>{"Forge-1.20.1-47.2.0-Universal.jar"});
  EXPECT_EQ(collect(dir.path(), [](FolderListing& l) { return find_prefixed_jar(l, "spigot-"); }),
            std::vector<std::string>{"spigot-1.21.jar"});
  EXPECT_EQ(collect(dir.path(), [](FolderListing& l) { return find_prefixed_jar(l, ""); }),
            (std::vector<std::string>{"Forge-1.20.1-47.2.0-Universal.jar", "Spigot-1.21.jar",
                                      "forge-1.20.1-47.2.0-installer.jar", "forge.jar", "spigot-1.21.jar"}));
}

TEST(FolderJars, NamesThatAreNotUtf8ComeBackRepaired) {
  test::TempDir dir;
  test::write_zip(dir / "caf\xE9.jar",
                  std::vector<test::ZipEntry>{test::ZipEntry::file("fabric.mod.json", R"({"id":"cafe"})")});
  EXPECT_EQ(collect(dir.path(), [](FolderListing& l) { return find_first_jar(l); }),
            std::vector<std::string>{"caf\uFFFD.jar"});
  auto listing = FolderListing::open(dir.path());
  ASSERT_TRUE(listing.has_value());
  // The jar itself is still read under the name the system gave.
  auto jar = scan_mod_jars(*listing, dir.path(), std::vector<std::string>{"caf\uFFFD.jar"});
  ASSERT_TRUE(jar.has_value());
  EXPECT_EQ(jar->file_name, "caf\uFFFD.jar");
  EXPECT_TRUE(jar->listed);
  EXPECT_EQ(jar->info.mod_id, "cafe");
}

TEST(FolderJars, AMissingFolderCannotBeListed) {
  test::TempDir dir;
  EXPECT_EQ(FolderListing::open(dir / "missing").error(), ENOENT);
}

}  // namespace
}  // namespace vantrel::supervisor
