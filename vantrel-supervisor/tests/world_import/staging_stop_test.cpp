// A stop asked of a staging: met at once where there is nothing to take back, and left to
// the staging while it writes.
#include "supervisor/world_import/staging_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace vantrel::supervisor::world_import {
namespace {

TEST(StagingStop, EndsAtOnceOutsideTheWritesAndIsLeftToTheStagingDuringThem) {
  StagingStop before;
  EXPECT_TRUE(before.request(SIGINT));
  EXPECT_FALSE(before.begin_writes()) << "a staging stopped before it wrote never begins to";

  StagingStop during;
  ASSERT_TRUE(during.begin_writes());
  EXPECT_FALSE(during.request(SIGTERM));
  EXPECT_FALSE(during.request(SIGHUP)) << "a second signal while the staging takes back what it wrote";
  EXPECT_TRUE(during.requested());
  EXPECT_EQ(during.signal(), SIGTERM);
  during.end_writes();
  EXPECT_TRUE(during.request(SIGINT));

  StagingStop after;
  ASSERT_TRUE(after.begin_writes());
  EXPECT_FALSE(after.requested());
  after.end_writes();
  EXPECT_TRUE(after.request(SIGHUP));
  EXPECT_EQ(after.signal(), SIGHUP);
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
