#include "core/text/base64_digit.hpp"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(Base64Digit, EachAlphabetTakesItsOwnLastTwoDigitsAndNothingElse) {
  struct Case {
    char c;
    int standard;
    int url_safe;
  };
  const Case cases[] = {
      {'A', 0, 0},   {'Z', 25, 25}, {'a', 26, 26}, {'z', 51, 51}, {'0', 52, 52},  {'9', 61, 61},
      {'+', 62, -1}, {'/', 63, -1}, {'-', -1, 62}, {'_', -1, 63}, {'=', -1, -1},  {' ', -1, -1},
      {'@', -1, -1}, {'[', -1, -1}, {'`', -1, -1}, {'{', -1, -1}, {'\0', -1, -1}, {'\xC3', -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(base64_digit(c.c, '+', '/'), c.standard);
    EXPECT_EQ(base64_digit(c.c, '-', '_'), c.url_safe);
  }
}

}  // namespace
}  // namespace vantrel::core
