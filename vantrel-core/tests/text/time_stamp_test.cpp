#include "core/text/time_stamp.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(TimeStamp, FormatsUtcWithMilliseconds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {-1, 500'000'000, "1970-01-01T00:00:00.000Z"},
      {86'399, 999'999'999, "1970-01-01T23:59:59.999Z"},
      {951'782'400, 0, "2000-02-29T00:00:00.000Z"},
      {951'868'800, 0, "2000-03-01T00:00:00.000Z"},
      {4'107'542'400, 0, "2100-03-01T00:00:00.000Z"},
      {1'709'251'199, 999'000'000, "2024-02-29T23:59:59.999Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59.000Z"},
      {253'402'300'800, 0, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanoseconds), c.text) << c.seconds;
}

TEST(TimeStamp, ClockTimesBeforeTheEpochReadAsTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(-seconds(5))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(seconds(951'782'400) + milliseconds(12) + microseconds(999))),
            "2000-02-29T00:00:00.012Z");
  EXPECT_TRUE(std::regex_match(format_utc_timestamp(system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace vantrel::core
