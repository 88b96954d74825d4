#include "core/minecraft/path_segments.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(SplitPathSegments, KeepsPlainPartsAndRefusesClimbingAndDrives) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"config/Geyser/config.yml", "config/Geyser/config.yml"},
      {"/plugins/Geyser/config.yml", "plugins/Geyser/config.yml"},
      {"./config//a.toml/", "config/a.toml"},
      {"a\\..\\b", "a\\..\\b"},
      {"...", "..."},
      {"../config.yml", std::nullopt},
      {"config/../../x", std::nullopt},
      {"C:/x/config.yml", std::nullopt},
      {"config/a:b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/./", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_path_segments(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace vantrel::core::minecraft
