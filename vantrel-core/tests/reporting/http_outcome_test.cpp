#include "core/reporting/http_outcome.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::reporting {
namespace {

TEST(ClassifyHttpOutcome, RetriesOnlyWhatMaySucceedLater) {
  struct Case {
    std::optional<std::uint16_t> status;
    std::string_view body;
    bool retry;
  };
  const Case cases[] = {
      {std::nullopt, "", true},
      {408, "", true},
      {429, "slow down", true},
      {500, "", true},
      {503, "<html>", true},
      {599, "", true},
      {400, "", false},
      {401, "", false},
      {403, "", false},
      {404, "", false},
      {422, R"({"code":"stale_write"})", false},
      {409, R"({"code":"stale_write","detail":"x"})", true},
      {409, "{\n  \"code\": \"stale_write\"\n}", true},
      {409, "{ \"code\" :\t\"stale_write\" }", true},
      // No-break and ideographic spaces are white space too.
      {409, "{\"code\":\xC2\xA0\"stale_write\"\xE3\x80\x80}", true},
      {409, R"({"code":"conflict"})", false},
      {409, R"({"code":"stale_writes"})", false},
      {409, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_http_outcome(c.status, c.body), c.retry) << (c.status ? *c.status : 0) << " " << c.body;
  }
}

}  // namespace
}  // namespace vantrel::core::reporting
