#include "supervisor/fetcher/zip_unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

std::string outside(std::string_view name) {
  return "the archive contains a file (" + std::string(name) +
         ") that would be written outside this server's folder, so Vantrel has not unpacked it.";
}

std::string damaged(std::string_view name) {
  return "the archive is damaged: " + std::string(name) +
         " did not match its checksum, so Vantrel has not used it. Trying again usually fixes this.";
}

class ZipUnpack : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path archive = dir / "download.zip";
  fs::path destination = dir / "runtime";

  std::expected<void, std::string> unpack(std::vector<ZipEntry> entries, std::uint32_t strip = 0,
                                          std::function<bool()> stop = {}) {
    test::write_zip(archive, entries);
    return unpack_zip_archive(archive, destination, strip, stop);
  }
};

TEST_F(ZipUnpack, StrippingOneFolderPutsItsContentsStraightIntoTheDestination) {
  auto done = unpack({ZipEntry::folder("server-1.2/"), ZipEntry::file("server-1.2/run.sh", "#!/bin/sh\n", 0100755),
                      ZipEntry::file("server-1.2/data/world.txt", "hello", 0100644),
                      ZipEntry::file("README-top.txt", "consumed by stripping")},
                     1);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(test::read_file(destination / "data/world.txt"), "hello");
  EXPECT_FALSE(fs::exists(destination / "server-1.2"));
  EXPECT_FALSE(fs::exists(destination / "README-top.txt"));
  // The archive itself is neither changed nor removed.
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(ZipUnpack, ExecutableEntriesBecomeRunnableAndOthersKeepTheirMode) {
  const mode_t old_mask = ::umask(022);
  auto done = unpack({ZipEntry::file("bin/server", "ELF", 0100755), ZipEntry::file("config.txt", "a=1", 0100644),
                      ZipEntry::file("no-mode.txt", "x")});
  ::umask(old_mask);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::link_mode_of(destination / "bin/server"), 0755u);
  EXPECT_EQ(test::link_mode_of(destination / "config.txt"), 0644u);
  EXPECT_EQ(test::link_mode_of(destination / "no-mode.txt"), 0644u);
}

// Names crafted to land outside the destination are refused before anything of them
// is written, whatever the strip count.
TEST_F(ZipUnpack, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    std::uint32_t strip;
  };
  const Case cases[] = {
      {"../evil", 0}, {"../evil", 1}, {"a/../../evil", 0}, {"/tmp/absolute-evil", 0}, {"/tmp/absolute-evil", 2},
      {"\\evil", 0},  {"C:evil", 0},  {"./a/b", 1},        {"top/../b", 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(destination);
    auto done = unpack({ZipEntry::file("fine.txt", "ok"), ZipEntry::file(c.name, "evil")}, c.strip);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), outside(c.name)) << c.name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/absolute-evil"));
}

TEST_F(ZipUnpack, NamesThatStayInsideAreResolved) {
  auto done = unpack({ZipEntry::file("a/../b", "landed"), ZipEntry::file("./c", "dot")});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination / "b"), "landed");
  EXPECT_EQ(test::read_file(destination / "c"), "dot");
}

// Links already in the folder never lead an entry outside it.
TEST_F(ZipUnpack, NeverWritesThroughALinkOnDisk) {
  fs::create_directories(destination);
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "elsewhere/secret", "untouched");
  fs::create_directory_symlink(dir / "elsewhere", destination / "lib");
  fs::create_symlink(dir / "elsewhere/secret", destination / "server.cfg");

  auto through_folder = unpack({ZipEntry::file("lib/secret", "overwritten")});
  ASSERT_FALSE(through_folder.has_value());
  EXPECT_EQ(through_folder.error(), outside("lib/secret"));

  auto over_file = unpack({ZipEntry::file("server.cfg", "from the archive")});
  ASSERT_TRUE(over_file.has_value()) << over_file.error();
  EXPECT_FALSE(fs::is_symlink(destination / "server.cfg"));
  EXPECT_EQ(test::read_file(destination / "server.cfg"), "from the archive");
  EXPECT_EQ(test::read_file(dir / "elsewhere/secret"), "untouched");
}

TEST_F(ZipUnpack, LinkEntriesBecomeFilesHoldingTheirText) {
  auto done = unpack({ZipEntry::symlink("escape", "../../../../etc/passwd")});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::is_symlink(destination / "escape"));
  EXPECT_EQ(test::read_file(destination / "escape"), "../../../../etc/passwd");
}

TEST_F(ZipUnpack, ADamagedEntryIsRemovedAndEarlierEntriesStay) {
  const std::string damaged_data = "the bytes of the second file, stored as they are";
  ZipEntry bad = ZipEntry::file("second.txt", damaged_data);
  bad.stored = true;
  test::write_zip(archive, std::vector{ZipEntry::file("first.txt", "fine"), bad, ZipEntry::file("third.txt", "later")});
  test::corrupt_stored_data(archive, damaged_data);
  auto done = unpack_zip_archive(archive, destination, 0, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), damaged("second.txt"));
  EXPECT_EQ(test::read_file(destination / "first.txt"), "fine");
  EXPECT_FALSE(fs::exists(destination / "second.txt"));
  EXPECT_FALSE(fs::exists(destination / "third.txt"));
}

// An archive large enough to be unpacked by several threads gives the files one thread
// gives; its first damaged entry in directory order is the one reported, with every entry
// before it written. Entries that write the same file keep the archive's order.
TEST_F(ZipUnpack, ALargeArchiveUnpacksAsOneThreadWouldUnpackIt) {
  constexpr int kEntries = 40;
  constexpr std::size_t kEntryBytes = 512 * 1024;  // 20 MiB in all
  auto contents = [](int i) {
    std::string data(kEntryBytes, static_cast<char>('a' + i % 26));
    data.replace(0, 16, "entry " + std::to_string(i) + " begins");
    return data;
  };
  std::vector<ZipEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(ZipEntry::file("data/part-" + std::to_string(i), contents(i)));

  auto whole = unpack(entries);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(test::read_file(destination / "data" / ("part-" + std::to_string(i))), contents(i)) << i;
  }

  fs::remove_all(destination);
  const std::string damaged_data = "the bytes of a part that was damaged on the way, stored as they are";
  entries[25] = ZipEntry::file("data/part-25", damaged_data);
  entries[25].stored = true;
  test::write_zip(archive, entries);
  test::corrupt_stored_data(archive, damaged_data);
  auto failed = unpack_zip_archive(archive, destination, 0, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), damaged("data/part-25"));
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(test::read_file(destination / "data" / ("part-" + std::to_string(i))), contents(i)) << i;
  }
  EXPECT_FALSE(fs::exists(destination / "data" / "part-25"));

  fs::remove_all(destination);
  entries.resize(kEntries);
  entries[25] = ZipEntry::file("data/part-25", contents(25));
  entries.push_back(ZipEntry::file("data/part-3", "the later copy"));
  auto twice = unpack(entries);
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(test::read_file(destination / "data" / "part-3"), "the later copy");
}

TEST_F(ZipUnpack, AStrippedAwayEntryIsStillChecked) {
  const std::string damaged_data = "top-level notes that stripping drops";
  ZipEntry bad = ZipEntry::file("NOTES.txt", damaged_data);
  bad.stored = true;
  test::write_zip(archive, std::vector{bad});
  test::corrupt_stored_data(archive, damaged_data);
  auto done = unpack_zip_archive(archive, destination, 1, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), damaged("NOTES.txt"));
}

TEST_F(ZipUnpack, AnEmptyArchiveChangesNothing) {
  fs::create_directories(destination);
  test::write_file(destination / "kept.txt", "old");
  // libzip writes no file for an archive without entries: this is the end record alone.
  test::write_file(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto done = unpack_zip_archive(archive, destination, 0, {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination / "kept.txt"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 1);
}

TEST_F(ZipUnpack, OverwritesSamePathsAndLeavesOthers) {
  fs::create_directories(destination);
  test::write_file(destination / "config.txt", "a much longer old configuration text");
  test::write_file(destination / "world.dat", "the player's world");
  auto done = unpack({ZipEntry::file("config.txt", "new")});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination / "config.txt"), "new");
  EXPECT_EQ(test::read_file(destination / "world.dat"), "the player's world");
}

TEST_F(ZipUnpack, StopsBetweenEntriesWhenAskedTo) {
  int asked = 0;
  auto done = unpack({ZipEntry::file("one", "1"), ZipEntry::file("two", "2")}, 0, [&] { return ++asked > 1; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the download was stopped.");
  EXPECT_TRUE(fs::exists(destination / "one"));
  EXPECT_FALSE(fs::exists(destination / "two"));
}

// A stop asked while one large entry is written is heeded inside it, and the entry's
// partly written file goes; stripped-away entries, read only for their checksum, too.
TEST_F(ZipUnpack, StopsInsideALargeEntry) {
  for (std::uint32_t strip : {0u, 1u}) {
    SCOPED_TRACE(strip);
    fs::remove_all(destination);
    const std::string large(8 * unpack_buffer_size, 'z');
    int asked = 0;
    // Asked once before the entry, then after every buffer's worth of it.
    auto done = unpack({ZipEntry::file("large.bin", large)}, strip, [&] { return ++asked > 3; });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the download was stopped.");
    EXPECT_EQ(asked, 4);
    EXPECT_FALSE(fs::exists(destination / "large.bin"));
  }
}

TEST_F(ZipUnpack, ArchivesThatCannotBeOpened) {
  auto missing = unpack_zip_archive(dir / "missing.zip", destination, 0, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Vantrel could not read " + (dir / "missing.zip").string() + ".");

  test::write_file(archive, "<html>not found</html>");
  auto not_zip = unpack_zip_archive(archive, destination, 0, {});
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error(), "the download is not an archive Vantrel can open.");
}

// What is already in the folder can stand in the way too: the message says so rather than
// blaming the drive.
TEST_F(ZipUnpack, AFileInTheWayOfAFolderIsAWriteFailure) {
  const std::string in_the_way = ": a file stands where the archive has a folder, or a folder where it has a file.";
  fs::create_directories(destination);
  test::write_file(destination / "data", "a file, not a folder");
  auto done = unpack({ZipEntry::file("data/world.txt", "x")});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Vantrel could not write to " + (destination / "data").string() + in_the_way);

  fs::create_directories(destination / "config.txt");
  done = unpack({ZipEntry::file("config.txt", "x")});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Vantrel could not write to " + (destination / "config.txt").string() + in_the_way);
}

// An archive that uses one name for a file and a folder cannot be unpacked whole in any
// order: it is refused before anything is written. A name longer than the drive allows
// is named as such; the entries before it stay written.
TEST_F(ZipUnpack, NamesTheDriveCannotHoldAreRefusedAsSuch) {
  const auto file_and_folder = [](std::string_view path) {
    return "the archive uses one name (" + std::string(path) +
           ") for both a file and a folder, so Vantrel has not unpacked it.";
  };
  const auto too_long = [](std::string_view raw_name) {
    return "the archive contains a name (" + std::string(raw_name) +
           ") longer than this drive allows for a file or folder, so Vantrel has not unpacked it.";
  };
  const std::string long_name(300, 'n');
  struct Case {
    std::vector<ZipEntry> entries;
    std::uint32_t strip;
    std::string error;
    bool first_written;  // the entry "first.txt" before the refused one
  };
  const std::vector<Case> cases = {
      {{ZipEntry::file("first.txt", "1"), ZipEntry::file("data", "f"), ZipEntry::file("data/world.dat", "w")},
       0,
       file_and_folder("data"),
       false},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::folder("data/"), ZipEntry::file("data/a", "a"),
        ZipEntry::file("data", "f")},
       0,
       file_and_folder("data"),
       false},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::file("top/a/b", "b"), ZipEntry::file("other/a", "a")},
       1,
       file_and_folder("a"),
       false},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::file("x/./b/../c", "c"), ZipEntry::file("x/c/d", "d")},
       0,
       file_and_folder("x/c"),
       false},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::file("dir/" + long_name, "x")},
       0,
       too_long("dir/" + long_name),
       true},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::file(long_name + "/inner.txt", "x")},
       0,
       too_long(long_name + "/inner.txt"),
       true},
      {{ZipEntry::file("first.txt", "1"), ZipEntry::folder(long_name + "/")}, 0, too_long(long_name + "/"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 60));
    fs::remove_all(destination);
    std::vector<ZipEntry> entries = c.entries;
    if (c.strip > 0) entries.front() = ZipEntry::file("top/first.txt", "1");
    auto done = unpack(entries, c.strip);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(fs::exists(destination / "first.txt"), c.first_written);
  }

  // One name used twice for a file is no clash: the later entry wins.
  fs::remove_all(destination);
  auto twice = unpack({ZipEntry::file("data/a", "old"), ZipEntry::folder("data/"), ZipEntry::file("data/a", "new")});
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(test::read_file(destination / "data/a"), "new");
}

}  // namespace
}  // namespace vantrel::supervisor
