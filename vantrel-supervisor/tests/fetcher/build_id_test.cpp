#include "supervisor/fetcher/build_id.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "supervisor/fetcher/digest.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

using vantrel::test::TempDir;

TEST(BuildId, IsTheStartOfTheProgramFilesSha256) {
  auto program = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "sha256sum '" + program.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);

  auto id = running_build_id();
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->size(), 12u);
  EXPECT_EQ(*id, std::string(line).substr(0, 12));
}

// The record spares later starts the hashing, but only for the very file it names.
TEST(BuildId, TheRecordServesOnlyTheFileItNames) {
  TempDir dir;
  const auto program = dir / "vantrel-game";
  const auto record = dir / "cache" / "vantrel-game" / "build-id";
  test::write_file(program, "first build");
  const std::string first = file_sha256_hex(program).value().substr(0, 12);

  ASSERT_EQ(build_id_of(program, record), first);
  ASSERT_TRUE(std::filesystem::exists(record)) << "the first start leaves a record";
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A record for this file is believed without reading the file: a made-up id in it
  // comes back.
  std::string text = test::read_file(record);
  text.replace(text.rfind(first), first.size(), "0123456789ab");
  test::write_file(record, text);
  EXPECT_EQ(build_id_of(program, record), "0123456789ab");

  // A new build put in place (as an update does, by renaming it over the old one) makes
  // the record stale, even one of the same size.
  test::write_file(dir / "new-build", "other build");
  std::filesystem::rename(dir / "new-build", program);
  const std::string second = file_sha256_hex(program).value().substr(0, 12);
  ASSERT_NE(second, first);
  EXPECT_EQ(build_id_of(program, record), second);
  EXPECT_EQ(build_id_of(program, record), second);

  // A damaged record, or none at all, only costs the hashing.
  test::write_file(record, "program-identity-1\nnot an identity\n");
  EXPECT_EQ(build_id_of(program, record), second);
  EXPECT_EQ(build_id_of(program, std::nullopt), second);
  EXPECT_FALSE(build_id_of(dir / "missing", record).has_value());
}

// Builds that run by turns (an installed one and another) each keep their id in the
// record: neither hashes itself again because the other ran in between. The record
// stays small however many builds come and go.
TEST(BuildId, TheRecordServesSeveralProgramFilesByTurns) {
  TempDir dir;
  const auto record = dir / "cache" / "vantrel-game" / "build-id";
  std::vector<std::filesystem::path> programs;
  for (int i = 0; i < 12; ++i) {
    programs.push_back(dir / ("build-" + std::to_string(i)));
    test::write_file(programs.back(), "build number " + std::to_string(i));
  }
  const auto first = programs[0], second = programs[1];
  const std::string first_id = file_sha256_hex(first).value().substr(0, 12);
  ASSERT_EQ(build_id_of(first, record), first_id);
  ASSERT_EQ(build_id_of(second, record), file_sha256_hex(second).value().substr(0, 12));

  // A made-up id for the first file comes back: the record answered, not the file.
  std::string text = test::read_file(record);
  ASSERT_NE(text.find(first_id), std::string::npos) << "the second build's start kept the first one's entry";
  text.replace(text.find(first_id), first_id.size(), "0123456789ab");
  test::write_file(record, text);
  EXPECT_EQ(build_id_of(second, record), file_sha256_hex(second).value().substr(0, 12));
  EXPECT_EQ(build_id_of(first, record), "0123456789ab");

  // Many more builds push the oldest entries out, the first one's made-up id with them;
  // each build is still identified right.
  for (std::size_t i = 2; i < programs.size(); ++i) {
    EXPECT_EQ(build_id_of(programs[i], record), file_sha256_hex(programs[i]).value().substr(0, 12));
  }
  EXPECT_EQ(build_id_of(first, record), first_id);
  EXPECT_LT(std::filesystem::file_size(record), 2048u);
}

}  // namespace
}  // namespace vantrel::supervisor
