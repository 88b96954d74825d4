#include "core/minecraft/modpack/glob_match.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

// The rule as written: each star tried with every length, shortest first.
bool reference_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("**")) {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      if (reference_match(pattern.substr(2), text.substr(n))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      if (n > 0 && text[n - 1] == '/') break;
      if (reference_match(pattern.substr(1), text.substr(n))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() == '?') return text.front() != '/' && reference_match(pattern.substr(1), text.substr(1));
  return pattern.front() == text.front() && reference_match(pattern.substr(1), text.substr(1));
}

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a*c", "abbc", true},
      {"a*c", "ac", true},
      {"a*c", "ab/c", false},
      {"a**c", "ab/c", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"mods/*.jar", "mods/x.jar", true},
      {"*.jar", "mods/x.jar", false},
      {"mods/**/x.jar", "mods/x.jar", false},
      {"mods/**/x.jar", "mods/a/b/x.jar", true},
      {"config/*.toml", "config/a.toml", true},
      {"config/*.toml", "config/sub/a.toml", false},
      {"**/*.log", "logs/latest.log", true},
      {"**/*.log", "latest.log", false},
      {"***", "a/b", true},
      {"*.JAR", "a.jar", false},
      {"?", "", false},
      {"*", "", true},
      {"**", "", true},
      {std::string(80, 'a') + "*", std::string(80, 'a') + "bc", true},
      {std::string(80, 'a') + "?", std::string(80, 'a') + "/", false},
      {"a*a", "a", false},
      {"ab*ba", "aba", false},
      {"x**y", "x/y", true},
      {"config/??.json", "config/a/.json", false},
      {"config/??.json", "config/ab.json", true},
      {"**a**a**a**a**b", "mods/" + std::string(2000, 'a'), false},
      {"**a**a**a**a**b", "mods/" + std::string(2000, 'a') + "b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, AgreesWithTryingEveryLength) {
  std::mt19937 random(20240611);
  const std::string alphabet = "ab/*?";
  auto make = [&](std::size_t most, std::string_view letters) {
    std::string text(random() % (most + 1), ' ');
    for (char& c : text) c = letters[random() % letters.size()];
    return text;
  };
  for (int i = 0; i < 6000; ++i) {
    const std::string pattern = make(8, alphabet);
    const std::string text = make(9, "ab/");
    ASSERT_EQ(glob_match(pattern, text), reference_match(pattern, text)) << pattern << " ~ " << text;
    const std::string long_pattern = std::string(64, 'a') + pattern;
    const std::string long_text = std::string(64, 'a') + text;
    ASSERT_EQ(glob_match(long_pattern, long_text), reference_match(pattern, text)) << pattern << " ~ " << text;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
