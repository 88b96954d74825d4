#include "core/minecraft/version_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(VersionFileWrite, Downloads) {
  std::string out;
  write_download_json(Download{std::nullopt, "0a", 0, "u"}, out);
  EXPECT_EQ(out, R"({"sha1":"0a","size":0,"url":"u"})");
  out.clear();
  write_download_json(Download{"a/b.jar", "s", 18446744073709551615ull, "https://x/a b"}, out);
  EXPECT_EQ(out, R"({"path":"a/b.jar","sha1":"s","size":18446744073709551615,"url":"https://x/a b"})");
}

TEST(VersionFileWrite, Rules) {
  const std::vector<Rule> rules{
      Rule{"allow", OsRule{}, std::nullopt},
      Rule{"disallow", OsRule{std::nullopt, std::nullopt, "x86"}, std::nullopt},
      Rule{"allow", OsRule{"osx", "^10\\.5", "arm"}, FeatureMap{}},
      Rule{"allow", std::nullopt, FeatureMap{{"b", true}, {"a", std::nullopt}, {"c", false}}},
  };
  std::string out;
  write_rules_json(rules, out);
  EXPECT_EQ(out, R"([{"action":"allow","os":{}},{"action":"disallow","os":{"arch":"x86"}},)"
                 R"({"action":"allow","os":{"name":"osx","version":"^10\\.5","arch":"arm"},"features":{}},)"
                 R"({"action":"allow","features":{"a":null,"b":true,"c":false}}])");
  out.clear();
  write_rules_json({}, out);
  EXPECT_EQ(out, "[]");
}

TEST(VersionFileWrite, ArgumentsAreMembersOfAnOpenObject) {
  const std::vector<Argument> game{
      Argument{Argument::Plain{""}},
      Argument{Argument::Ruled{{}, Values{Values::List{}}}},
      Argument{Argument::Ruled{{Rule{"allow", std::nullopt, FeatureMap{{"has_custom_resolution", true}}}},
                               Values{Values::List{{"--width", "${resolution_width}"}}}}},
  };
  const std::vector<Argument> jvm{Argument{Argument::Ruled{{}, Values{Values::Single{"-Xss1M"}}}}};
  std::string out = "{";
  OpenJsonObject object{out};
  write_arguments_json(object, "game", game);
  write_arguments_json(object, "jvm", jvm);
  out.push_back('}');
  EXPECT_EQ(out, R"({"game":["",{"rules":[],"value":[]},)"
                 R"({"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],)"
                 R"("value":["--width","${resolution_width}"]}],"jvm":[{"rules":[],"value":"-Xss1M"}]})");
  EXPECT_TRUE(object.has_member);
}

TEST(VersionFileWrite, KeptValuesNumbersAndEscapes) {
  struct Case {
    const char* read;
    const char* written;
  };
  const Case cases[] = {
      {"0.0", "0.0"},
      {"1.0", "1.0"},
      {"0.5", "0.5"},
      {"0.00001", "0.00001"},
      {"1e-6", "1e-6"},
      {"1E16", "1e+16"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5e300", "-2.5e+300"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"({"url": 1, "id": 2})", R"({"id":2,"url":1})"},
      {R"("\"\\\t\n\u0001\/é\u007f\b\f\r\u001B")", R"("\"\\\t\n\u0001/é)"
                                                   "\x7f"
                                                   R"(\b\f\r\u001b")"},
      {R"({"k\"ey": [null, true, {}]})", R"({"k\"ey":[null,true,{}]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_kept_value_json(*json::parse_value(c.read), out);
    EXPECT_EQ(out, c.written) << c.read;
  }
}

TEST(VersionFileRead, ReadsTheObjectAtTheStartAndLeavesWhatFollows) {
  auto read = read_version_info(" \n\t{\"id\":\"x\",\"type\":\"r\"} trailing");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->id, "x");
  EXPECT_EQ(read_version_info("[]").error().text(),
            "invalid type: sequence, expected struct VersionInfo at line 1 column 1");
  EXPECT_EQ(read_version_info("").error().text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_version_info(R"({"id":"x","type":"r","id":"y"})").error().text(),
            "duplicate field `id` at line 1 column 25");
}

TEST(VersionFileRead, FieldsOfKeys) {
  EXPECT_EQ(std::get<VersionInfoField>(version_info_field_str("mainClass")), VersionInfoField::mainClass);
  EXPECT_EQ(std::get<VersionInfoField>(version_info_field_str("processors")), VersionInfoField::processors);
  EXPECT_EQ(std::get<std::string_view>(version_info_field_str("MainClass")), "MainClass");
  EXPECT_EQ(std::get<VersionInfoField>(version_info_field("assetIndex")), VersionInfoField::assetIndex);
  EXPECT_EQ(std::get<std::string>(version_info_field("inheritsFrom")), "inheritsFrom");
}

}  // namespace
}  // namespace vantrel::core::minecraft
