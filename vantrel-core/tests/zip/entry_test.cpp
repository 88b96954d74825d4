// One whole zip entry read within a cap: the cap holds on what an entry declares and on
// what it really inflates to, and an entry within it is read to its end and its checksum.
#include "core/zip/entry.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/oracle_run.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::core {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The first entry of an archive written with a real zip writer, its declared size changed
// when asked, read with the cap.
std::expected<std::string, ZipEntryError> read_first_entry(const test::ZipEntry& entry,
                                                           std::optional<std::uint32_t> declared, std::uint64_t limit) {
  test::ScratchFolder dir;
  test::write_zip(dir.path() / "a.zip", std::vector{entry});
  if (declared) {
    test::write_file(dir.path() / "a.zip",
                     test::with_declared_size(test::read_file(dir.path() / "a.zip"), entry.name, *declared));
  }
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open((dir.path() / "a.zip").c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::unexpected(ZipEntryError{ZipEntryError::Kind::cannot_open, "no archive"});
  return read_zip_entry(archive.get(), 0, limit);
}

TEST(ReadZipEntry, TheCapHoldsOnWhatIsDeclaredAndOnWhatInflates) {
  const std::string data(1000, 'd');
  struct Case {
    std::string name;
    std::optional<std::uint32_t> declared;
    std::uint64_t limit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", std::nullopt, 1000, true},
      {"one byte past the cap", std::nullopt, 999, false},
      {"past the cap, declaring less than the cap", 10, 999, false},
      {"past the cap, declaring the cap", 999, 999, false},
      {"within the cap, declaring more than it", 5000, 1000, false},
      {"no cap", std::nullopt, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    for (const bool stored : {false, true}) {
      test::ZipEntry entry = test::ZipEntry::file("a.txt", data);
      entry.stored = stored;
      auto read = read_first_entry(entry, c.declared, c.limit);
      if (c.read) {
        EXPECT_EQ(read, data) << c.name;
      } else {
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().kind, ZipEntryError::Kind::too_large) << c.name;
      }
    }
  }
}

// The first reading keeps no more than the ten bytes declared; the entry is still read
// whole, or refused where the archive reader finds the stored length inconsistent.
TEST(ReadZipEntry, AnEntryThatInflatesPastWhatItDeclaresWithinItsCap) {
  const std::string data(1000, 'd');
  for (const bool stored : {false, true}) {
    test::ZipEntry entry = test::ZipEntry::file("a.txt", data);
    entry.stored = stored;
    auto read = read_first_entry(entry, 10, 5000);
    if (!stored) {
      EXPECT_EQ(read, data);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, ZipEntryError::Kind::cannot_read);
    }
  }
}

TEST(ReadZipEntry, AnEntryWithinItsCapIsReadToItsChecksum) {
  test::ScratchFolder dir;
  const std::string filler = "a stored run of bytes that the checksum covers";
  test::ZipEntry entry = test::ZipEntry::file("a.txt", "head " + filler);
  entry.stored = true;
  test::write_zip(dir.path() / "a.zip", std::vector{entry});
  test::corrupt_stored_data(dir.path() / "a.zip", filler);
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open((dir.path() / "a.zip").c_str(), ZIP_RDONLY, &error));
  ASSERT_TRUE(archive);
  auto read = read_zip_entry(archive.get(), 0, entry.data.size());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ZipEntryError::Kind::cannot_read);
  EXPECT_FALSE(read.error().text.empty());
}

}  // namespace
}  // namespace vantrel::core
