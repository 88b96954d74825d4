#include "core/minecraft/release_time.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(ReleaseTime, AcceptedFormsAndTheirSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"2022-04-20T14:37:07Z", 1650465427},
      {"2022-04-20T14:37:07+00:00", 1650465427},
      {"2022-04-20T14:37:07", 1650465427},
      {"2022-04-20T16:37:07+02:00", 1650465427},
      {"2022-04-20T10:37:07-04:00", 1650465427},
      {"2022-04-20T14:07:07-00:30", 1650465427},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2022-13-01T00:00:00Z", 1672531200},
      {"2023-01-01T00:00:00Z", 1672531200},
      {"0000-03-01T00:00:00Z", -62162035200},
      // Positions 13 and 16 are not looked at.
      {"2022-04-20T14x37y07Z", 1650465427},
      {"2022-04-20T14:37:07.000Z", std::nullopt},
      {"2022-04-20T14:37:07+0000", std::nullopt},
      {"2022-04-20T14:37:07z", std::nullopt},
      {"2022-04-20 14:37:07Z", std::nullopt},
      {"2022-04-20T14:37:0", std::nullopt},
      {"2022-04-2aT14:37:07Z", std::nullopt},
      {"2022-04-+0T14:37:07Z", 1648737427},
      {"2022-04-20T14:37:07+0\xC3\xA9:0", std::nullopt},
      {"2022-04-20T14:37:07+xx:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_time(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace vantrel::core::minecraft
