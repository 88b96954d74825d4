#include "core/minecraft/geyser_yaml.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(YamlKeyLine, NamesTheKeyBeforeTheFirstColon) {
  struct Case {
    std::string line;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"port: 19132", "port"},
      {"    'port': 19132", "port"},
      {"  \"port\" : 19132", "port"},
      {"url: https://example.com:8080/x", "url"},
      {": x", ""},
      {"bedrock:", "bedrock"},
      {"\tport: 1", "port"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"# port: 1", std::nullopt},
      {"  - port: 1", std::nullopt},
      {"just text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_key_line(c.line), c.key) << c.line;
}

TEST(YamlValueText, WritesScalarsAsJsonAndListsInFlowForm) {
  struct Case {
    std::string json;
    std::expected<std::string, std::string> text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"19132", "19132"},
      {"-3", "-3"},
      {"0.5", "0.5"},
      {R"("auto")", R"("auto")"},
      {R"("a\"b\\c\n")", R"("a\"b\\c\n")"},
      {R"(["a","b"])", R"(["a", "b"])"},
      {R"([1,[2,[]]])", "[1, [2, []]]"},
      {R"({"a":1})", std::unexpected("a map is not a value this sets")},
      {R"([1,{"a":1}])", std::unexpected("a map is not a value this sets")},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_value_text(*json::parse_value(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace vantrel::core::minecraft
