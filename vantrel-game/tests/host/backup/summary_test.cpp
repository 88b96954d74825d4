#include "game/host/backup/summary.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vantrel::game::host_reports {
namespace {

TEST(BackupSummaryReading, TheFirstSummaryLineCounts) {
  const auto summary = read_backup_summary(
      "{\"message_type\":\"status\"}\r\nnot json\n"
      "{\"message_type\":\"summary\",\"snapshot_id\":\"abc\",\"data_added\":10,\"total_bytes_processed\":20,"
      "\"total_duration\":1.5}\n{\"message_type\":\"summary\",\"snapshot_id\":\"later\"}\n");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->snapshot_id, "abc");
  EXPECT_EQ(summary->data_added, 10u);
  EXPECT_EQ(summary->total_bytes_processed, 20u);
  EXPECT_EQ(summary->total_duration, 1.5);
  const auto odd = read_backup_summary(R"({"message_type":"summary","data_added":-1,"total_duration":3})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->data_added, 0u);
  EXPECT_EQ(odd->total_duration, 3.0);
  EXPECT_FALSE(read_backup_summary("{}\n"));
  EXPECT_EQ(describe_exit_status(3), "exit 3");
  EXPECT_EQ(describe_exit_status(std::nullopt), "exit unknown");
}

}  // namespace
}  // namespace vantrel::game::host_reports
