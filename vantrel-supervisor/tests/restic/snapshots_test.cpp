#include "supervisor/restic/snapshots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A stand-in restic that notes each start and prints what it is given.
ResticConfig printing_stand_in(const TempDir& dir, std::string_view out, int exit_code = 0) {
  test::write_file(dir / "out.json", out);
  test::write_executable(dir / "restic",
                         "#!/bin/sh\nd=\"$(dirname \"$0\")\"\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                         "cat \"$d/out.json\"\necho 'restic failed here' >&2\nexit " +
                             std::to_string(exit_code) + "\n");
  ResticConfig config;
  config.program = (dir / "restic").string();
  config.repository = "rest:https://127.0.0.1:9/r";
  config.password = "pw";
  return config;
}

TEST(ResticSnapshots, AnIdThatIsNoSnapshotIdRunsNothing) {
  TempDir dir;
  const ResticConfig config = printing_stand_in(dir, R"([{"id":"abc"}])");
  for (const std::string& id :
       std::vector<std::string>{"0123abc", "0123abcg", "", std::string(65, 'a'), "0123abcd:/srv", "--help123"}) {
    SCOPED_TRACE(id);
    auto found = restic_snapshots(config, id, restic_never_cancelled);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST(ResticSnapshots, ReadsTheLastListedSnapshot) {
  struct Case {
    const char* name;
    const char* out;
    std::optional<std::string> id;
    std::vector<std::string> paths;
    std::string hostname;
  };
  const Case cases[] = {
      {"two snapshots",
       R"([{"id":"aa","paths":["/a"],"hostname":"h1","time":"t1"},{"id":"bb","paths":["/b",1,"/c"],"hostname":"h2","time":"t2"}])",
       "bb",
       {"/b", "/c"},
       "h2"},
      {"missing details", R"([{"id":"cc","paths":"/x","hostname":5}])", "cc", {}, ""},
      {"nothing printed", "", std::nullopt, {}, ""},
      {"white space only", " \n\t\n", std::nullopt, {}, ""},
      {"empty list", "[]\n", std::nullopt, {}, ""},
      {"not json", "oops", std::nullopt, {}, ""},
      {"an object", R"({"id":"dd"})", std::nullopt, {}, ""},
      {"last one without an id", R"([{"id":"aa"},{"short_id":"bb"}])", std::nullopt, {}, ""},
      {"last one not an object", R"([{"id":"aa"},"bb"])", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto found = restic_snapshots(printing_stand_in(dir, c.out), std::nullopt, restic_never_cancelled);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.id.has_value());
    if (!c.id) continue;
    EXPECT_EQ((*found)->id, *c.id);
    EXPECT_EQ((*found)->paths, c.paths);
    EXPECT_EQ((*found)->hostname, c.hostname);
  }
}

TEST(ResticSnapshots, CommandLinesForTheNewestAndForOneId) {
  TempDir dir;
  const ResticConfig config = printing_stand_in(dir, "[]");
  ASSERT_TRUE(restic_snapshots(config, std::nullopt, restic_never_cancelled));
  ASSERT_TRUE(restic_snapshots(config, "0123ABCDef", restic_never_cancelled));
  EXPECT_EQ(test::read_file(dir / "calls"),
            "snapshots --json --latest 1 --no-lock\nsnapshots --json --no-lock -- 0123ABCDef\n");
}

TEST(ResticSnapshots, OnlyAMissingRepositoryCountsAsNoSnapshot) {
  TempDir dir;
  auto missing = restic_snapshots(printing_stand_in(dir, "", 10), std::nullopt, restic_never_cancelled);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  for (int code : {1, 12, 130}) {
    auto failed = restic_snapshots(printing_stand_in(dir, "[]", code), std::nullopt, restic_never_cancelled);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "restic snapshots failed: restic failed here");
  }
}

class ResticSnapshotsAgainstRestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch / "srv" / "world");
    test::write_file(scratch / "srv" / "world" / "level.dat", "level");
  }

  test::RestServer server;
  TempDir scratch;
  ResticConfig config = test::rest_restic_config(server, "repo", scratch / "cache");
};

TEST_F(ResticSnapshotsAgainstRestServer, FindsTheNewestSnapshotAndOneById) {
  test::restic_init_repository(config);
  const std::string first = test::restic_backup_folder(config, scratch / "srv");
  test::write_file(scratch / "srv" / "world" / "level.dat", "level, later");
  const std::string second = test::restic_backup_folder(config, scratch / "srv");

  auto newest = restic_snapshots(config, std::nullopt, restic_never_cancelled);
  ASSERT_TRUE(newest) << newest.error();
  ASSERT_TRUE(*newest);
  EXPECT_EQ((*newest)->id, second);
  EXPECT_EQ((*newest)->paths, std::vector<std::string>{(scratch / "srv").string()});
  EXPECT_EQ((*newest)->hostname, test::this_host_name());
  EXPECT_FALSE((*newest)->time.empty());

  auto by_id = restic_snapshots(config, first.substr(0, 8), restic_never_cancelled);
  ASSERT_TRUE(by_id) << by_id.error();
  ASSERT_TRUE(*by_id);
  EXPECT_EQ((*by_id)->id, first);

  auto unknown = restic_snapshots(config, "00000000", restic_never_cancelled);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, std::nullopt);
}

TEST_F(ResticSnapshotsAgainstRestServer, TheNewestAcrossHostsIsTheLastMade) {
  test::restic_init_repository(config);
  std::string newest_id;
  for (const char* host : {"dev2", "dev0", "dev1"}) {
    test::write_file(scratch / "srv" / "world" / "level.dat", host);
    newest_id = test::restic_backup_folder(config, scratch / "srv", {"--host", host});
  }
  auto newest = restic_snapshots(config, std::nullopt, restic_never_cancelled);
  ASSERT_TRUE(newest) << newest.error();
  ASSERT_TRUE(*newest);
  EXPECT_EQ((*newest)->hostname, "dev1");
  EXPECT_EQ((*newest)->id, newest_id);
}

TEST_F(ResticSnapshotsAgainstRestServer, AMissingRepositoryHasNoSnapshot) {
  auto newest = restic_snapshots(config, std::nullopt, restic_never_cancelled);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(*newest, std::nullopt);
}

TEST_F(ResticSnapshotsAgainstRestServer, AWrongPasswordIsAnError) {
  test::restic_init_repository(config);
  ResticConfig wrong = config;
  wrong.password = "not the password";
  auto newest = restic_snapshots(wrong, std::nullopt, restic_never_cancelled);
  ASSERT_FALSE(newest);
  EXPECT_TRUE(newest.error().starts_with("restic snapshots failed: ")) << newest.error();
  EXPECT_NE(newest.error().find("wrong password"), std::string::npos) << newest.error();
}

TEST(ResticSnapshotsAgainstGuardedServer, CredentialsTheServerRefusesAreAnError) {
  const test::RestUser owner{"owner", "owner-secret"};
  test::RestServerOptions options;
  options.users = {owner};
  test::RestServer server(options);
  TempDir scratch;
  ResticConfig config = test::rest_restic_config(server, "owner", scratch / "cache");
  config.repository = server.repository("owner", owner);
  test::restic_init_repository(config);

  config.repository = server.repository("owner", test::RestUser{"owner", "guess"});
  auto refused = restic_snapshots(config, std::nullopt, restic_never_cancelled);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("restic snapshots failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vantrel::supervisor::restic
