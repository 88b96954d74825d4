#include "core/backup/state_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::backup {
namespace {

TEST(BackupStateBody, WritesOnlyTheMembersThatArePresentInByteOrder) {
  BackupState only;
  only.state = BackupPhase::complete;
  const auto bare = backup_state_body(only, "s1");
  EXPECT_EQ(bare.method, reporting::RequestMethod::post);
  EXPECT_EQ(bare.auth, reporting::RequestAuth::device);
  EXPECT_EQ(bare.path, "/api/server/s1/backup-state/");
  EXPECT_EQ(json::write_compact(bare.body.get()), R"({"operation":"backup","state":"complete"})");

  BackupState failed;
  failed.operation = BackupOperation::restore;
  failed.state = BackupPhase::failed;
  failed.error = "restic restore: the repository has no such snapshot";
  EXPECT_EQ(
      json::write_compact(backup_state_body(failed, "s1").body.get()),
      R"({"error":"restic restore: the repository has no such snapshot","operation":"restore","state":"failed"})");

  BackupState full;
  full.state = BackupPhase::complete;
  full.snapshot_id = "ab12cd34";
  full.error = "retention prune failed: x";
  full.bytes = 1'000'000;
  full.duration_seconds = 2.5;
  full.speed_bps = 400000.0;
  const auto body = json::write_compact(backup_state_body(full, "s1").body.get());
  EXPECT_EQ(body, R"({"bytes":1000000,"duration_seconds":2.5,"error":"retention prune failed: x","operation":"backup",)"
                  R"("snapshot_id":"ab12cd34","speed_bps":400000.0,"state":"complete"})");
  EXPECT_EQ(body.find("null"), std::string::npos);
}

TEST(BackupStateBody, TheServerIdIsOnePathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"s1", "/api/server/s1/backup-state/"},
      {"a/../b?x", "/api/server/a%2F..%2Fb%3Fx/backup-state/"},
      {"s 2", "/api/server/s%202/backup-state/"},
      {"Ab-9._~", "/api/server/Ab-9._~/backup-state/"},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(backup_state_body(BackupState{}, id).path, path) << id;
}

}  // namespace
}  // namespace vantrel::core::backup
