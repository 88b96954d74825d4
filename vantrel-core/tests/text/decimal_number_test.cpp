#include "core/text/decimal_number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::core {
namespace {

TEST(DecimalNumber, TakesDigitsOnlyAndAPlusWhereAllowed) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> plain;
    std::optional<std::uint64_t> with_plus;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"120", 120, 120},
      {"007", 7, 7},
      {"+42", std::nullopt, 42},
      {"++42", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xff", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.plain) << c.text;
    EXPECT_EQ(parse_plus_decimal(c.text), c.with_plus) << c.text;
  }
}

TEST(DecimalNumber, RefusesWhatIsAboveTheLargestAllowed) {
  EXPECT_EQ(parse_plus_decimal("4294967295", UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(parse_plus_decimal("+4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_decimal("99999999999999999999999", UINT32_MAX), std::nullopt);
}

TEST(DecimalNumber, IsWrittenForPeopleInGroupsOfThree) {
  EXPECT_EQ(grouped_decimal(0), "0");
  EXPECT_EQ(grouped_decimal(999), "999");
  EXPECT_EQ(grouped_decimal(1000), "1,000");
  EXPECT_EQ(grouped_decimal(131447), "131,447");
  EXPECT_EQ(grouped_decimal(10'000'000), "10,000,000");
  EXPECT_EQ(grouped_decimal(UINT64_MAX), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace vantrel::core
