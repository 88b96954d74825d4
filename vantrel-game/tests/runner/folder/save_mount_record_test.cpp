#include "game/runner/folder/save_mount_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::game::runner::save_mount {
namespace {

namespace fs = std::filesystem;

const Record kRecord{
    .mounts = {{.runtime = "Saves", .server = "world"}, {.runtime = "data/Config", .server = "config"}},
    .job = "Global\\VantrelSave-41-1700000000000000000-0",
    .version = "1.2.3",
};

TEST(SaveMountRecord, IsWrittenCompactInItsOwnKeyOrder) {
  EXPECT_EQ(write_record_text(kRecord),
            R"({"mounts":[{"runtime":"Saves","server":"world"},{"runtime":"data/Config","server":"config"}],)"
            R"("job":"Global\\VantrelSave-41-1700000000000000000-0","version":"1.2.3"})");
  Record unversioned = kRecord;
  unversioned.version.reset();
  unversioned.mounts.resize(1);
  EXPECT_EQ(
      write_record_text(unversioned),
      R"({"mounts":[{"runtime":"Saves","server":"world"}],"job":"Global\\VantrelSave-41-1700000000000000000-0"})");
  EXPECT_EQ(read_record_text(write_record_text(kRecord)), kRecord);
}

TEST(SaveMountRecord, ReadsEveryAcceptedFormAndRefusesTheRest) {
  const Record one{.mounts = {{.runtime = "Saves", .server = "world"}}, .job = "Global\\VantrelSave-1", .version = {}};
  Record versioned = one;
  versioned.version = "2";
  struct Case {
    std::string text;
    std::optional<Record> expected;
  };
  const std::vector<Case> cases = {
      {R"({"job":"Global\\VantrelSave-1","extra":[1],"mounts":[{"server":"world","runtime":"Saves","x":0}]})", one},
      {R"({"mounts":[["Saves","world"]],"job":"Global\\VantrelSave-1","version":null})", one},
      {R"([[{"runtime":"Saves","server":"world"}],"Global\\VantrelSave-1"])", one},
      {R"([[["Saves","world"]],"Global\\VantrelSave-1","2"])", versioned},
      {" {\"mounts\":[[\"Saves\",\"world\"]],\"job\":\"Global\\\\VantrelSave-1\"} \n", one},
      // Refused: missing job or mounts, a repeated key, a mount without its server, a
      // truncated file, text after the value, the wrong shape.
      {R"({"mounts":[]})", std::nullopt},
      {R"({"job":"Global\\VantrelSave-1"})", std::nullopt},
      {R"({"mounts":[],"job":"a","job":"b"})", std::nullopt},
      {R"({"mounts":[{"runtime":"Saves"}],"job":"a"})", std::nullopt},
      {R"({"mounts":[["Saves"]],"job":"a"})", std::nullopt},
      {R"({"mounts":[],"job":"Global\\Vantr)", std::nullopt},
      {R"({"mounts":[],"job":"a"} x)", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record_text(c.text), c.expected) << c.text;
}

TEST(SaveMountRecord, CreationIsWholeOrNothingAndNeverReplacesARecord) {
  test::TempDir root;
  const fs::path path = root / record_file_name("valheim");
  EXPECT_EQ(path.filename(), ".vantrel-mounts-valheim.json");

  ASSERT_TRUE(create_record_file(path, kRecord).has_value());
  EXPECT_EQ(test::read_file(path), write_record_text(kRecord));

  Record other = kRecord;
  other.job = "Global\\VantrelSave-other";
  EXPECT_EQ(create_record_file(path, other), std::unexpected(RecordWriteFailure::cannot_create));
  EXPECT_EQ(test::read_file(path), write_record_text(kRecord)) << "the existing record is kept";

  // Nothing but the record is left in the folder: no temporary file from either write.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".vantrel-mounts-valheim.json"});

  // A dangling link in the record's place counts as a record too.
  const fs::path linked = root / record_file_name("linked");
  fs::create_symlink(root / "nowhere", linked);
  EXPECT_EQ(create_record_file(linked, kRecord), std::unexpected(RecordWriteFailure::cannot_create));
  EXPECT_FALSE(fs::exists(root / "nowhere"));
}

}  // namespace
}  // namespace vantrel::game::runner::save_mount
