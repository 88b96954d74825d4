#include "supervisor/fetcher/steamcmd/progress.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

TEST(SteamcmdProgress, ReadsTheLinesSteamcmdPrintsWhileUpdating) {
  struct Case {
    std::string_view line;
    std::optional<SteamcmdProgress> expected;
  };
  const Case cases[] = {
      {"Update state (0x61) downloading, progress: 50.00 (1048576 / 2097152)",
       SteamcmdProgress{"download", 1048576, 2097152}},
      {"Update state (0x81) verifying install, progress: 99.90 (10 / 10)", SteamcmdProgress{"verify", 10, 10}},
      {"Update state (0x11) preallocating, progress: 3.20 (+5 / +100)", SteamcmdProgress{"preallocate", 5, 100}},
      {"Update state (0x101) Committing, progress: 1.00 (1 / 100)", SteamcmdProgress{"commit", 1, 100}},
      {"Update state (0x3) reconfiguring, progress: 0.00 (0 / 7)", SteamcmdProgress{"install", 0, 7}},
      {"Update state (0x61) downloading, progress: 50.00 ( 1 /  2 )", SteamcmdProgress{"download", 1, 2}},
      // A total of 0 is no progress that can be shown.
      {"Update state (0x61) downloading, progress: 0.00 (0 / 0)", std::nullopt},
      {"Update state (0x61) downloading, progress: 50.00 (1048576 of 2097152)", std::nullopt},
      {"Update state (0x61) downloading, progress: 50.00 (1048576 / 2097152) ", std::nullopt},
      {"Update state (0x61) downloading progress: 50.00 (1 / 2)", std::nullopt},
      {"Update state (0x61)downloading, progress: 50.00 (1 / 2)", std::nullopt},
      {"Update state (0x61) downloading, progress: 50.00 (-1 / 2)", std::nullopt},
      {"Update state (0x61) downloading, progress: 50.00 (1 / 18446744073709551616)", std::nullopt},
      {"Update state (0x61) downloading, progress: )", std::nullopt},
      {" Update state (0x61) downloading, progress: 50.00 (1 / 2)", std::nullopt},
      {"Success! App '4242' fully installed.", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_steamcmd_progress(c.line), c.expected) << c.line;
  }
}

}  // namespace
}  // namespace vantrel::supervisor
