#include "core/config/properties.hpp"

#include <gtest/gtest.h>

#include "support/oracle_run.hpp"

namespace vantrel::core::config {
namespace {

std::string as_is(std::string_view v) { return std::string(v); }

TEST(PropertiesWrite, ReplacesAndAppends) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PropertiesValue> values;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"replace", "#comment\nmax-players = 10\n", {{"max-players", "20"}}, "#comment\nmax-players=20\n"},
      {"append after every line, blank ones included",
       "max-players=10\n",
       {{"motd", "Hi"}},
       "max-players=10\n\nmotd=Hi\n"},
      {"indented comment is not a setting",
       "  # max-players=10\n",
       {{"max-players", "20"}},
       "  # max-players=10\n\nmax-players=20\n"},
      {"a line without = is not a setting",
       "max-players:10\n",
       {{"max-players", "20"}},
       "max-players:10\n\nmax-players=20\n"},
      {"keys are case-sensitive", "max-players=10\n", {{"MAX-PLAYERS", "5"}}, "max-players=10\n\nMAX-PLAYERS=5\n"},
      {"CR LF kept on untouched lines only", "a=1\r\nb=2\r\n", {{"a", "3"}, {"c", "4"}}, "a=3\nb=2\r\n\nc=4\n"},
      {"every line of a key", "a=1\nb=2\na=3\n", {{"a", "9"}}, "a=9\nb=2\na=9\n"},
      {"first pair of a key wins", "a=0", {{"a", "1"}, {"a", "2"}}, "a=1\n"},
      {"replaced line loses its indentation", "  a = 1  \n", {{"a", "x"}}, "a=x\n"},
      {"key trimmed of Unicode space", "\xC2\xA0key\t= v\n", {{"key", "w"}}, "key=w\n"},
      {"trailing blank lines dropped", "a=1\n\n \n\t\n", {}, "a=1\n"},
      {"blank lines inside kept", "a=1\n\n\nb=2", {}, "a=1\n\n\nb=2\n"},
      {"nothing into nothing", "", {}, "\n"},
      {"only blank lines", "\n\n", {}, "\n"},
      {"into the empty text", "", {{"a", "1"}, {"b", "2"}}, "a=1\nb=2\n"},
      {"value with = kept whole", "a=b=c\n", {{"a", "x=y"}}, "a=x=y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_properties_values(c.text, c.values, as_is), c.result) << c.name;
}

TEST(PropertiesWrite, FormatsEveryWrittenValue) {
  std::vector<PropertiesValue> values{{"a", "x"}, {"b", "y"}};
  auto bracket = [](std::string_view v) { return "<" + std::string(v) + ">"; };
  EXPECT_EQ(write_properties_values("a=1\n", values, bracket), "a=<x>\n\nb=<y>\n");
}

TEST(PropertiesRemove, DropsTheLinesOfKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> keys;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {"a"}, ""},
      {"no keys keeps trailing blank lines", "a=1\n\n\n", {}, "a=1\n\n\n"},
      {"nothing left", "max-players=10\n\n", {"max-players"}, ""},
      {"every line of the key", "#c\na=1\nb=2\n a = 3\n\n", {"a"}, "#c\nb=2\n"},
      {"comments stay", "#a=1\n", {"a"}, "#a=1\n"},
      {"carriage returns stay", "a=1\r\nb=2\r\n", {"a"}, "b=2\r\n"},
      {"keys are case-sensitive", "A=1\n", {"a"}, "A=1\n"},
      {"absent key still trims the end", "a=1\n\n", {"b"}, "a=1\n"},
      {"several keys", "a=1\nb=2\nc=3", {"c", "a"}, "b=2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_properties_keys(c.text, c.keys), c.result) << c.name;
}

// The edited file is loaded by java.util.Properties, the reader of Java game servers.
TEST(PropertiesWrite, JavaPropertiesSeesTheNewValues) {
  const std::string original =
      "#Minecraft server properties\r\n"
      "#Sat Jan 01 00:00:00 UTC 2022\r\n"
      "enable-rcon=false\r\n"
      "max-players = 10\r\n"
      "motd:A Minecraft Server\r\n"
      "white-list=true\r\n"
      "level-seed=\r\n"
      "\r\n";
  std::vector<std::string> removed{"white-list"};
  std::vector<PropertiesValue> values{{"max-players", "20"},
                                      {"motd", "Caf\xC3\xA9 night \xE2\x98\x83"},
                                      {"level-seed", "-42"},
                                      {"server-port", "25566"}};
  std::string edited = write_properties_values(remove_properties_keys(original, removed), values, as_is);

  test::ScratchFolder folder;
  auto file = folder.path() / "server.properties";
  test::write_file(file, edited);
  auto java = test::run_program({"java", std::string(VANTREL_TEST_DATA) + "/PropertiesCheck.java", file.string(),
                                 "max-players", "motd", "level-seed", "server-port", "enable-rcon", "white-list"});
  ASSERT_EQ(java.exit_code, 0) << java.err;
  EXPECT_EQ(java.out,
            "max-players=20\n"
            "motd=Caf\xC3\xA9 night \xE2\x98\x83\n"
            "level-seed=-42\n"
            "server-port=25566\n"
            "enable-rcon=false\n"
            "white-list absent\n");
}

}  // namespace
}  // namespace vantrel::core::config
