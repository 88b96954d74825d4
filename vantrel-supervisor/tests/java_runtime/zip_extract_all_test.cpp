#include "supervisor/java_runtime/zip_extract_all.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

class ZipExtractAll : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path zip = dir / "build.zip";
  fs::path target = dir / "java-17.extracting";

  std::expected<void, std::string> extract(const std::vector<ZipEntry>& entries) {
    test::write_zip(zip, entries);
    return zip_extract_all(zip, target);
  }
};

TEST_F(ZipExtractAll, WritesFoldersFilesAndLinksWithTheirRecordedModes) {
  ::umask(022);
  auto done = extract({
      ZipEntry::folder("jdk/"),
      ZipEntry{"jdk/locked/", "", 0040500, false},
      ZipEntry::file("jdk/bin/java", "java", 0100755),
      ZipEntry::file("jdk/conf/secret.properties", "k=v", 0100640),
      ZipEntry::file("jdk/release", "JAVA_VERSION=17"),
      ZipEntry::symlink("jdk/bin/jre", "../conf"),
      ZipEntry::file("jdk/a/../b.txt", "lands at b"),
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(target / "jdk/bin/java"), "java");
  EXPECT_EQ(test::link_mode_of(target / "jdk/bin/java"), 0755u);
  EXPECT_EQ(test::link_mode_of(target / "jdk/conf/secret.properties"), 0640u);
  // A folder is always usable by its owner, whatever the archive recorded.
  EXPECT_EQ(test::link_mode_of(target / "jdk/locked") & 0700u, 0700u);
  ASSERT_TRUE(fs::is_symlink(target / "jdk/bin/jre"));
  EXPECT_EQ(fs::read_symlink(target / "jdk/bin/jre"), "../conf");
  EXPECT_EQ(test::read_file(target / "jdk/bin/jre/secret.properties"), "k=v");
  EXPECT_EQ(test::read_file(target / "jdk/b.txt"), "lands at b");
}

TEST_F(ZipExtractAll, RefusesEveryEntryThatWouldLandOutsideTheFolder) {
  fs::create_directories(dir / "outside");
  const std::vector<std::vector<ZipEntry>> archives{
      {ZipEntry::file("../escaped", "x")},
      {ZipEntry::file("jdk/../../escaped", "x")},
      {ZipEntry::file("/tmp/escaped", "x")},
      // Through a link the archive itself made, to a folder or a file outside.
      {ZipEntry::symlink("jdk/out", "../../outside"), ZipEntry::file("jdk/out/escaped", "x")},
      {ZipEntry::symlink("jdk/out", (dir / "outside").string()), ZipEntry::folder("jdk/out/sub/")},
  };
  for (const auto& entries : archives) {
    fs::remove_all(target);
    auto done = extract(entries);
    ASSERT_FALSE(done.has_value()) << entries.back().name;
    EXPECT_EQ(done.error(), "invalid Zip archive: Invalid file path");
  }
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(ZipExtractAll, RefusesALinkTargetThatIsNotUtf8AndAFileThatIsNoArchive) {
  auto done = extract({ZipEntry::symlink("jdk/bad", "caf\xe9")});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("not UTF-8"), std::string::npos) << done.error();

  test::write_file(zip, "PK but not really an archive");
  EXPECT_FALSE(zip_extract_all(zip, target).has_value());
}

TEST_F(ZipExtractAll, AFileNeverGoesThroughALinkLeftInItsPlace) {
  fs::create_directories(target / "jdk");
  test::write_file(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", target / "jdk/release");
  auto done = extract({ZipEntry::file("jdk/release", "JAVA_VERSION=17")});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::is_symlink(target / "jdk/release"));
  EXPECT_EQ(test::read_file(target / "jdk/release"), "JAVA_VERSION=17");
  EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
}

}  // namespace
}  // namespace vantrel::supervisor
