#include "game/minecraft/client/atomic_part_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicPartWrite, ReplacesTheFileWhole) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic_part(dir / "options.txt", "first").has_value());
  ASSERT_TRUE(write_file_atomic_part(dir / "options.txt", "second, longer").has_value());
  EXPECT_EQ(test::read_file(dir / "options.txt"), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"options.txt"});
}

TEST(AtomicPartWrite, FilesSharingAStemNeverShareATemporaryOrTouchASibling) {
  test::TempDir dir;
  test::write_file(dir / "a.part", "the player's own file");
  const std::string json_a(40000, 'j'), json_b(9000, 'J');
  const std::string toml_a(30000, 't'), toml_b(7000, 'T');
  auto writer = [&](bool first) {
    for (int i = 0; i < 1000; ++i) {
      const bool even = (i % 2 == 0) == first;
      ASSERT_TRUE(write_file_atomic_part(dir / "a.json", even ? json_a : json_b).has_value());
      ASSERT_TRUE(write_file_atomic_part(dir / "a.toml", even ? toml_a : toml_b).has_value());
    }
  };
  std::thread one(writer, true);
  std::thread two(writer, false);
  one.join();
  two.join();
  const std::string json = test::read_file(dir / "a.json");
  const std::string toml = test::read_file(dir / "a.toml");
  EXPECT_TRUE(json == json_a || json == json_b) << json.size();
  EXPECT_TRUE(toml == toml_a || toml == toml_b) << toml.size();
  EXPECT_EQ(test::read_file(dir / "a.part"), "the player's own file");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "a.part", "a.toml"}));
}

TEST(AtomicPartWrite, AWriteCutShortLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  test::write_file(dir / "1.20.1.json", "the old record");
  const auto run = test::run_program(std::string(VANTREL_TEST_PROGRAMS) + "/atomic_part_writer",
                                     {(dir / "1.20.1.json").string(), "100000", "4096"});
  EXPECT_EQ(run.status, 3) << run.err;
  // The temporary is named in the message, with the system's text for the failed write.
  EXPECT_TRUE(run.out.starts_with((dir / ".1.20.1.json.").string())) << run.out;
  EXPECT_TRUE(run.out.ends_with(".part: File too large\n")) << run.out;
  EXPECT_EQ(test::read_file(dir / "1.20.1.json"), "the old record");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1.20.1.json"});
}

TEST(AtomicPartWrite, AFailedRenameNamesTheTarget) {
  test::TempDir dir;
  fs::create_directories(dir / "options.txt" / "inside");
  auto written = write_file_atomic_part(dir / "options.txt", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), (dir / "options.txt").string() + ": Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"options.txt"});
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
