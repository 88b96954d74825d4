#include "core/engine/setting_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::engine {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SettingText, FirstBrokenRuleGivesTheMessage) {
  const std::string tail = ". Choose something else and try again.";
  struct Case {
    std::string text;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"My server", ""},
      {repeat("é", 256), ""},
      {repeat("é", 257), "has to be 256 characters or fewer"},
      {repeat("a", 257) + "\n\"", "has to be 256 characters or fewer"},
      {"two\nlines", "has to be a single line, with no special characters in it"},
      {"tab\there", "has to be a single line, with no special characters in it"},
      {"next\u0085line", "has to be a single line, with no special characters in it"},
      {"line\nand \"quote\"", "has to be a single line, with no special characters in it"},
      {"say \"hi\"", "cannot contain a double quote"},
      {"`id`", "cannot contain ` or ${ or $("},
      {"${HOME}", "cannot contain ` or ${ or $("},
      {"$(id)", "cannot contain ` or ${ or $("},
      {"$HOME", ""},
      {"50%", ""},
      {"  -x", "cannot start with +, - or /"},
      {"\u3000+x", "cannot start with +, - or /"},
      {"/etc", "cannot start with +, - or /"},
      {"a-b", ""},
      {"non\u00A0breaking", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_setting_text("the server's name", c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.text;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.text;
      EXPECT_EQ(checked.error(), "the server's name " + c.reason + tail);
    }
  }
}

TEST(SettingText, SubjectStandsUnchanged) {
  auto checked = check_setting_text("\"motd\"", "-x");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "\"motd\" cannot start with +, - or /. Choose something else and try again.");
}

}  // namespace
}  // namespace vantrel::core::engine
