#include "supervisor/restic/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::supervisor::restic {
namespace {

struct Seen {
  std::vector<ResticProgress> progress;
  std::vector<std::string> plain;
};

Seen feed(const std::vector<std::string>& lines) {
  Seen seen;
  auto callback = parse_restic_progress([&](const ResticProgress& p) { seen.progress.push_back(p); },
                                        [&](std::string_view line) { seen.plain.emplace_back(line); });
  for (const auto& line : lines) callback(line);
  return seen;
}

TEST(ParseResticProgress, StatusLinesBecomeProgress) {
  struct Case {
    const char* line;
    double fraction;
    std::uint64_t done;
    std::uint64_t total;
  };
  const Case cases[] = {
      {R"({"message_type":"status","percent_done":0.25,"total_bytes":400,"bytes_done":100,"current_files":["/a"]})",
       0.25, 100, 400},
      {R"({"message_type":"status","percent_done":1,"total_bytes":8})", 1.0, 0, 8},
      {R"({"message_type":"status","percent_done":"half","bytes_done":-5,"total_bytes":1.5})", 0.0, 0, 0},
      {R"({"message_type":"status"})", 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto seen = feed({c.line});
    ASSERT_EQ(seen.progress.size(), 1u);
    EXPECT_DOUBLE_EQ(seen.progress[0].fraction, c.fraction);
    EXPECT_EQ(seen.progress[0].bytes_done, c.done);
    EXPECT_EQ(seen.progress[0].bytes_total, c.total);
    EXPECT_TRUE(seen.plain.empty());
  }
}

TEST(ParseResticProgress, OtherJsonIsDroppedAndPlainTextPassesThrough) {
  auto seen = feed({
      R"({"message_type":"summary","snapshot_id":"abc","data_added":1})",
      R"({"message_type":"error","error":{"message":"x"}})",
      R"({"percent_done":0.5})",
      R"({"message_type":7})",
      R"({not json)",
      R"([1,2])",
      "{}",
      "repository 1a2b3c opened (version 2, compression level auto)",
      " {indented}",
      "",
  });
  EXPECT_TRUE(seen.progress.empty());
  EXPECT_EQ(seen.plain,
            (std::vector<std::string>{"[1,2]", "repository 1a2b3c opened (version 2, compression level auto)",
                                      " {indented}", ""}));
}

// restic says every second how long it has run, whether its upload moves or a proxy holds
// it; only the work it does counts.
TEST(ResticOwnWork, OnlyLinesOfResticsOwnWorkMoveIt) {
  const std::string status = R"({"message_type":"status","seconds_elapsed":4,"percent_done":0.5,"total_files":2,)"
                             R"("files_done":1,"total_bytes":2000000,"bytes_done":1000000})";
  struct Step {
    std::string line;
    bool moved;
  };
  const Step steps[] = {
      {status, true},
      // Only the time it has run is new.
      {R"({"message_type":"status","seconds_elapsed":9,"seconds_remaining":9,"percent_done":0.5,"total_files":2,)"
       R"("files_done":1,"total_bytes":2000000,"bytes_done":1000000})",
       false},
      {R"({"message_type":"status","seconds_elapsed":9,"percent_done":0.75,"total_files":2,"files_done":1,)"
       R"("total_bytes":2000000,"bytes_done":1500000})",
       true},
      {R"({"message_type":"status","seconds_elapsed":10,"percent_done":0.75,"total_files":2,"files_done":1,)"
       R"("total_bytes":2000000,"bytes_done":1500000})",
       false},
      // The repository's doing, not restic's.
      {R"(Save(<data/0a>) returned error, retrying after 1s: Post "https://:***@h/r/data/0a": http2: client )"
       "connection lost",
       false},
      {"Save(<data/0a>) operation successful after 1 retries", false},
      {"", false},
      {R"({"message_type":"error","error":{"message":"permission denied"},"during":"archival","item":"/w/a"})", true},
      {"loading indexes...", true},
      {"{not json", true},
  };
  ResticOwnWork work;
  for (const auto& step : steps) EXPECT_EQ(work.moved(step.line), step.moved) << step.line;
}

}  // namespace
}  // namespace vantrel::supervisor::restic
