#include "core/minecraft/arguments.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "support/typed_reads.hpp"

namespace vantrel::core::minecraft {
namespace {

using test::ReadCase;

constexpr const char* kNoArgument = "data did not match any variant of untagged enum Argument";

TEST(ArgumentListRead, EveryMalformedElementIsTheOneUntaggedText) {
  const ReadCase cases[] = {
      {"[5]", kNoArgument, "data did not match any variant of untagged enum Argument at line 1 column 2"},
      {"[true]", kNoArgument},
      {"[null]", kNoArgument},
      {"[[]]", kNoArgument},
      {R"([{"value":"x"}])", kNoArgument},
      {R"([{"rules":[{"action":"allow"}]}])", kNoArgument},
      {R"([{"rules":null,"value":"x"}])", kNoArgument},
      {R"([{"rules":[{}],"value":"x"}])", kNoArgument},
      {R"([{"rules":[{"action":1}],"value":"x"}])", kNoArgument},
      {R"([{"rules":[],"value":["a",1]}])", kNoArgument},
      {R"([{"rules":[],"value":5}])", kNoArgument},
      {R"([{"rules":[],"value":null}])", kNoArgument},
      {R"([[[{"action":"allow"}],"x"]])", kNoArgument},
      // A repeated key is seen only in text, and is the same untagged text there.
      {R"(["a",{"rules":[{"action":"allow","action":"allow"}],"value":"x"}])", "(read)",
       "data did not match any variant of untagged enum Argument at line 1 column 64"},
      {R"([{"rules":[],"rules":[],"value":"x"}])", "(read)",
       "data did not match any variant of untagged enum Argument at line 1 column 36"},
      {R"([{"rules":[],"value":"x","value":"y"}])", "(read)",
       "data did not match any variant of untagged enum Argument at line 1 column 37"},
      {R"(["",{"rules":[],"value":"x","anything":{"at":"all"}}])", "(read)"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) test::expect_reads<std::vector<Argument>>(c, argument_list_from_value);
  EXPECT_EQ(read_argument_list(R"(["a", 5])").error().text(), std::string(kNoArgument) + " at line 1 column 7");
}

TEST(ArgumentListRead, FormsOfArgumentsAndValues) {
  auto list = read_argument_list(
      R"(["", {"rules": [], "value": "x"}, {"rules": [{"action": "allow"}], "value": []},
         {"value": ["a", "b"], "rules": [["allow", {"arch": "x86"}]]}])");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(std::get<Argument::Plain>((*list)[0].form).text, "");
  const auto& single = std::get<Argument::Ruled>((*list)[1].form);
  EXPECT_TRUE(single.rules.empty());
  EXPECT_EQ(std::get<Values::Single>(single.value.form).text, "x");
  const auto& empty = std::get<Argument::Ruled>((*list)[2].form);
  EXPECT_EQ(empty.rules, (std::vector<Rule>{Rule{"allow", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(std::get<Values::List>(empty.value.form).texts.empty());
  const auto& listed = std::get<Argument::Ruled>((*list)[3].form);
  EXPECT_EQ(std::get<Values::List>(listed.value.form).texts, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(listed.rules[0].os.has_value());
  EXPECT_EQ(listed.rules[0].os->arch, std::optional<std::string>("x86"));

  auto same = argument_list_from_value(*json::parse_value(
      R"(["", {"rules": [], "value": "x"}, {"rules": [{"action": "allow"}], "value": []},
         {"value": ["a", "b"], "rules": [["allow", {"arch": "x86"}]]}])"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *list);
}

TEST(VersionArgumentsRead, NullObjectAndPositionalForms) {
  const ReadCase cases[] = {
      {"null", "(read)"},
      {"{}", "(read)"},
      {"[]", "(read)"},
      {R"([["-a"],["-b"]])", "(read)"},
      {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
      {R"({"game":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"jvm":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"game":[],"game":[]})", "(read)", "duplicate field `game` at line 1 column 17"},
      {R"({"other":5,"jvm":["-x"]})", "(read)"},
      {"5", "invalid type: integer `5`, expected struct Arguments"},
  };
  for (const auto& c : cases) test::expect_reads<std::optional<Arguments>>(c, read_version_arguments);

  EXPECT_FALSE(read_version_arguments(*json::parse_value("null"))->has_value());
  auto empty = read_version_arguments(*json::parse_value("{}"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->game.empty() && (*empty)->jvm.empty());
  auto positional = read_version_arguments(*json::parse_value(R"([["-a"],["-b"]])"));
  ASSERT_TRUE(positional.has_value() && positional->has_value());
  EXPECT_EQ(std::get<Argument::Plain>((*positional)->jvm[0].form).text, "-b");
}

}  // namespace
}  // namespace vantrel::core::minecraft
