#include "core/minecraft/leading_number.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(LeadingNumber, DigitsAndUnsignedNumbers) {
  EXPECT_EQ(leading_digits("13-pre1"), "13");
  EXPECT_EQ(leading_digits("x13"), "");
  EXPECT_EQ(leading_digits("\xD9\xA3"
                           "1"),
            "");  // an Arabic-Indic digit stops the run

  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"13-pre1", 13u},
      {"x13", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967295", 4294967295u},
      {"007", 7u},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"20", 20u},
      {"00000000004294967295", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_leading_number(c.text), c.number) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace vantrel::core::minecraft
