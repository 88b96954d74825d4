#include "supervisor/fetcher/install_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

std::string could_not_write(const fs::path& path) {
  return "Vantrel could not write to " + path.string() +
         ". Check there is space on the drive and that the folder is not read-only.";
}

TEST(BuildMarker, ReadsTheTrimmedBuildIdOrNothing) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> build;
  };
  const Case cases[] = {
      {"960e00493df9\n", "960e00493df9"},
      {"  v1.4.5.8 \n\n\n", "v1.4.5.8"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {"v1\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file(dir / ".vantrel-build", c.content);
    EXPECT_EQ(read_build_marker(dir.path()), c.build) << c.content;
  }
  EXPECT_EQ(read_build_marker(dir / "missing"), std::nullopt);

  ASSERT_TRUE(write_build_marker(dir.path(), "abc123").has_value());
  EXPECT_EQ(test::read_file(dir / ".vantrel-build"), "abc123\n");
  EXPECT_EQ(read_build_marker(dir.path()), "abc123");
  EXPECT_EQ(write_build_marker(dir / "missing", "x").error(), could_not_write(dir / "missing"));
}

TEST(DownloadRecord, ReadsObjectsOfStringsOnly) {
  test::TempDir dir;
  const fs::path path = dir / ".vendor-hashes.json";
  EXPECT_EQ(read_download_record(path), DownloadRecord{});

  test::write_file(path, " {\"1.0\": \"aa\", \"1.1\": \"bb\", \"1.0\": \"cc\"}\n");
  EXPECT_EQ(read_download_record(path), (DownloadRecord{{"1.0", "cc"}, {"1.1", "bb"}}));

  const std::string refused = "Vantrel's record of this game's downloads (" + path.string() +
                              ") cannot be read, so it cannot tell whether a download is the one it saw before. "
                              "Nothing was downloaded.";
  for (std::string content : {"[\"1.0\"]", "{\"1.0\": 5}", "{\"1.0\": \"aa\"} {}", "", "{\"1.0\": null}"}) {
    test::write_file(path, content);
    auto read = read_download_record(path);
    ASSERT_FALSE(read.has_value()) << content;
    EXPECT_EQ(read.error(), refused) << content;
  }

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read_download_record(path).error(), "Vantrel could not read " + path.string() + ".");
}

TEST(DownloadRecord, IsWrittenAtomicallyInByteOrder) {
  test::TempDir dir;
  const fs::path path = dir / "game/.vendor-hashes.json";
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  ASSERT_TRUE(write_json_atomically(path, {{"1.9", a}, {"1.10", b}}).has_value());
  EXPECT_EQ(test::read_file(path), "{\n  \"1.10\": \"" + b + "\",\n  \"1.9\": \"" + a + "\"\n}");
  EXPECT_FALSE(fs::exists(dir / "game/.vendor-hashes.json.part"));
  EXPECT_EQ(read_download_record(path), (DownloadRecord{{"1.9", a}, {"1.10", b}}));

  ASSERT_TRUE(write_json_atomically(path, {}).has_value());
  EXPECT_EQ(test::read_file(path), "{}");

  // A folder where the record should go: the rename fails and the temporary file goes.
  const fs::path blocked = dir / "blocked.json";
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(write_json_atomically(blocked, {{"1", a}}).error(), could_not_write(blocked));
  EXPECT_FALSE(fs::exists(dir / "blocked.json.part"));
}

TEST(MakeServerRunnable, AddsExecuteWhereReadIsAllowed) {
  test::TempDir dir;
  const fs::path file = dir / "server";
  test::write_file(file, "#!/bin/sh\n");
  for (auto [before, after] : {std::pair{0640u, 0750u}, {0600u, 0700u}, {0644u, 0755u}, {0400u, 0500u}}) {
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    ASSERT_TRUE(make_server_runnable(file).has_value());
    EXPECT_EQ(test::mode_of(file), after) << std::oct << before;
  }
  EXPECT_EQ(make_server_runnable(dir / "missing").error(), "The game's server program is missing.");
}

TEST(InstallFolders, PrivateFoldersAndRemoval) {
  test::TempDir dir;
  const fs::path stage = dir / ".vantrel-bootstrap";
  ASSERT_TRUE(create_private_folder(stage).has_value());
  EXPECT_EQ(test::mode_of(stage), 0700u);
  EXPECT_EQ(create_private_folder(stage).error(), could_not_write(stage));
  EXPECT_EQ(create_private_folder(dir / "no/parent").error(), could_not_write(dir / "no/parent"));

  fs::create_directories(stage / "a/b");
  test::write_file(stage / "a/b/c.txt", "x");
  EXPECT_TRUE(remove_path_any(stage).has_value());
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(remove_path_any(stage).has_value());
  test::write_file(dir / "file", "x");
  EXPECT_TRUE(remove_path_any(dir / "file").has_value());
  EXPECT_FALSE(fs::exists(dir / "file"));
}

}  // namespace
}  // namespace vantrel::supervisor
