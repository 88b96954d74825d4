#include "supervisor/fetcher/fetch_conventions.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

TEST(FetchConventions, DigestsMatchIgnoringLetterCaseOnly) {
  const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digests_match(upper, lower));
  EXPECT_TRUE(digests_match(lower, upper));
  EXPECT_FALSE(digests_match(lower.substr(0, 63), lower));
  EXPECT_FALSE(digests_match(lower, lower.substr(0, 63) + "4"));
  EXPECT_TRUE(digests_match("", ""));
}

TEST(FetchConventions, AFailedWriteNamesThePath) {
  EXPECT_EQ(write_failure_message("/srv/games/x/.download.part"),
            "Vantrel could not write to /srv/games/x/.download.part. Check there is space on the drive and that the "
            "folder is not read-only.");
}

}  // namespace
}  // namespace vantrel::supervisor
