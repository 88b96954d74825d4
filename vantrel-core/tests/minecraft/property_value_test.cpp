#include "core/minecraft/property_value.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(SanitizePropertyValue, DropsControlCharactersAndALineContinuation) {
  struct Case {
    std::string_view value, clean;
  };
  const Case cases[] = {
      {"A Minecraft Server", "A Minecraft Server"},
      {"tab\there\nnew\r", "tabherenew"},
      {"del\x7f c1\xc2\x85\xc2\x9f kept\xc2\xa0", "del c1 kept\xc2\xa0"},
      {"a=b:c#d!e", "a=b:c#d!e"},
      {"one\\", "one"},
      {"two\\\\", "two\\\\"},
      {"three\\\\\\", "three\\\\"},
      {"mid\\dle", "mid\\dle"},
      {"end\\\n", "end"},
      {"caf\xc3\xa9 \xe2\x98\x83", "caf\xc3\xa9 \xe2\x98\x83"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_property_value(c.value), c.clean) << c.value;
}

TEST(EscapePropertyValue, EscapesCharactersBeyondLatin1AsUtf16Units) {
  struct Case {
    std::string_view value, escaped;
  };
  const Case cases[] = {
      {"Caf\xc3\xa9 \xe2\x98\x83", "Caf\xc3\xa9 \\u2603"},
      {"\xe2\x82\xac", "\\u20ac"},
      {"\xf0\x9f\x98\x80!", "\\ud83d\\ude00!"},
      {"\xc4\x80", "\\u0100"},
      {"\xc3\xbf", "\xc3\xbf"},
      {"back\\slash\\", "back\\slash"},
      {"line\nbreak", "linebreak"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_property_value(c.value), c.escaped) << c.value;
}

}  // namespace
}  // namespace vantrel::core::minecraft
