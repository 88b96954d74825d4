#include "supervisor/restic/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ResticLs, CountsTypedNodesAndListsOnlyFiles) {
  TempDir dir;
  test::write_file(
      dir / "out.json",
      "{\"time\":\"2025-06-01T10:00:00Z\",\"paths\":[\"/srv\"],\"id\":\"ab\",\"struct_type\":\"snapshot\"}\n"
      "{\"name\":\"world\",\"type\":\"dir\",\"path\":\"/world\"}\r\n"
      "{\"name\":\"level.dat\",\"type\":\"file\",\"path\":\"/world/level.dat\",\"size\":5}\n"
      "{\"name\":\"link\",\"type\":\"symlink\",\"path\":\"/link\"}\n"
      "{\"name\":\"a\",\"type\":\"file\",\"path\":\"/a\",\"size\":-1}\n"
      "{\"name\":\"b\",\"type\":\"file\",\"path\":\"/b\"}\n"
      "{\"type\":\"file\"}\n"
      "{\"type\":\"File\",\"path\":\"/c\",\"size\":1}\n"
      "{\"type\":7,\"path\":\"/d\"}\n"
      "[1]\n"
      "{broken\n"
      "\n"
      "restic warning text\n");
  test::write_executable(dir / "restic",
                         "#!/bin/sh\nd=\"$(dirname \"$0\")\"\nprintf '%s\\n' \"$*\" > \"$d/calls\"\n"
                         "cat \"$d/out.json\"\n");
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/r";

  auto listed = restic_ls(config, "abcdef12:/srv");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ(test::read_file(dir / "calls"), "ls --json --no-lock --recursive -- abcdef12:/srv /\n");
  EXPECT_EQ((*listed)->entries, 6u);
  ASSERT_EQ((*listed)->files.size(), 3u);
  EXPECT_EQ((*listed)->files[0].path, "/world/level.dat");
  EXPECT_EQ((*listed)->files[0].size, 5u);
  EXPECT_EQ((*listed)->files[1].path, "/a");
  EXPECT_EQ((*listed)->files[1].size, 0u);
  EXPECT_EQ((*listed)->files[2].path, "/b");
  EXPECT_EQ((*listed)->files[2].size, 0u);
}

TEST(ResticLs, AFailingRunHasNoListingAndAnUnstartableOneIsAnError) {
  TempDir dir;
  test::write_executable(dir / "restic", "#!/bin/sh\necho '{\"type\":\"file\",\"path\":\"/a\"}'\nexit 1\n");
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/r";
  auto failed = restic_ls(config, "abcdef12");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, std::nullopt);

  config.program = (dir / "missing").string();
  auto unstartable = restic_ls(config, "abcdef12");
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error(), "restic could not be started: No such file or directory");
}

TEST(ResticLsAgainstRestServer, ListsTheServerFolderOfASnapshotRelativeToItself) {
  test::RestServer server;
  TempDir scratch;
  const ResticConfig config = test::rest_restic_config(server, "repo", scratch / "cache");
  const fs::path srv = scratch / "srv";
  fs::create_directories(srv / "world" / "region");
  fs::create_directories(srv / "logs");
  test::write_file(srv / "world" / "level.dat", "level");
  test::write_file(srv / "world" / "region" / "r.0.0.mca", std::string(3000, 'r'));
  test::write_file(srv / "server.properties", "level-name=world\n");
  test::restic_init_repository(config);
  const std::string id = test::restic_backup_folder(config, srv);

  auto listed = restic_ls(config, id + ":" + srv.string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  std::vector<std::string> paths;
  for (const auto& file : (*listed)->files) paths.push_back(file.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/server.properties", "/world/level.dat", "/world/region/r.0.0.mca"}));
  const auto region = std::find_if((*listed)->files.begin(), (*listed)->files.end(),
                                   [](const ListedFile& f) { return f.path == "/world/region/r.0.0.mca"; });
  EXPECT_EQ(region->size, 3000u);
  // Three folders (logs, world, world/region) and three files.
  EXPECT_EQ((*listed)->entries, 6u);

  auto unknown = restic_ls(config, "00000000");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, std::nullopt);
}

}  // namespace
}  // namespace vantrel::supervisor::restic
