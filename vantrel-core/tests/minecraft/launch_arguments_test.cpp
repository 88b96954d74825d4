#include "core/minecraft/launch_arguments.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/minecraft/classpath.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::minecraft {
namespace {

using Table = std::vector<Placeholder>;

TEST(Placeholders, EachPairInTableOrderWithoutRescanning) {
  struct Case {
    const char* text;
    Table table;
    const char* result;
  };
  const Case cases[] = {
      {"${a}", {{"a", "${b}"}, {"b", "x"}}, "x"},
      {"${a}", {{"b", "x"}, {"a", "${b}"}}, "${b}"},
      {"${k}", {{"k", "${k}"}}, "${k}"},
      {"$${a}", {{"a", "1"}}, "$1"},
      {"${a}${a}-${a}", {{"a", "xy"}}, "xyxy-xy"},
      {"${unknown} ${", {{"a", "1"}}, "${unknown} ${"},
      {"${a", {{"a", "1"}}, "${a"},
      {"${}", {{"", "empty"}}, "empty"},
      {"no placeholders", {{"a", "1"}}, "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_placeholders(c.text, c.table), c.result) << c.text;
}

TEST(Placeholders, JvmArgumentsBecomeOneWordWithoutWrittenWhiteSpace) {
  const Table table{{"natives_directory", "/home/a b/natives"}};
  EXPECT_EQ(expand_argument_tokens(" -Xss1M\t", table), "-Xss1M");
  EXPECT_EQ(expand_argument_tokens("-Dos.name=Windows 10", table), "-Dos.name=Windows10");
  EXPECT_EQ(expand_argument_tokens("-Da=\xE3\x80\x80x\xC2\xA0y\xE2\x80\xA8z\xC2\x85", table), "-Da=xyz");
  EXPECT_EQ(expand_argument_tokens("-Dpath=${natives_directory}", table), "-Dpath=/home/a b/natives");
  // Characters that are not White_Space stay, U+200B and broken bytes among them.
  EXPECT_EQ(expand_argument_tokens("a\xE2\x80\x8B"
                                   "b\xFF",
                                   table),
            "a\xE2\x80\x8B"
            "b\xFF");
}

TEST(Placeholders, GameArgumentsSplitAtTheSpacesWritten) {
  const Table table{{"auth_player_name", "Steve Two"}, {"auth_xuid", ""}, {"lines", "a\nb"}};
  using Words = std::vector<std::string>;
  EXPECT_EQ(expand_legacy_arguments("--username ${auth_player_name}", table), (Words{"--username", "Steve Two"}));
  EXPECT_EQ(expand_legacy_arguments("${auth_xuid}", table), Words{});
  EXPECT_EQ(expand_legacy_arguments("  ", table), Words{});
  EXPECT_EQ(expand_legacy_arguments("", table), Words{});
  EXPECT_EQ(expand_legacy_arguments("a\tb", table), Words{"a\tb"});
  EXPECT_EQ(expand_legacy_arguments(" x  ${lines} ", table), (Words{"x", "a", "b"}));
}

// The words reach a real Java program as they were built: a value with spaces stays one
// word, an empty value gives none, and the classpath separator joins loadable entries.
TEST(Placeholders, JavaReceivesTheExpandedCommandLine) {
  test::ScratchFolder scratch;
  const auto root = scratch.path();
  const auto sources = root / "src";
  std::filesystem::create_directories(sources / "org" / "example");
  test::write_file(sources / "Main.java",
                   "public class Main {\n"
                   "  public static void main(String[] args) {\n"
                   "    for (String a : args) System.out.println(\"arg[\" + a + \"]\");\n"
                   "    System.out.println(\"natives=\" + System.getProperty(\"java.library.path\"));\n"
                   "    System.out.println(\"classpath=\" + System.getProperty(\"java.class.path\"));\n"
                   "    System.out.println(org.example.Greeting.text());\n"
                   "  }\n"
                   "}\n");
  test::write_file(sources / "org" / "example" / "Greeting.java",
                   "package org.example;\n"
                   "public class Greeting { public static String text() { return \"greeting from a library\"; } }\n");
  const auto classes = root / "classes";
  auto javac = test::run_program({"javac", "-d", classes.string(), (sources / "Main.java").string(),
                                  (sources / "org" / "example" / "Greeting.java").string()});
  ASSERT_EQ(javac.exit_code, 0) << javac.err;

  const auto libraries_folder = root / "libraries";
  const auto client_jar = root / "versions" / "1.20.1" / "1.20.1.jar";
  std::filesystem::create_directories(client_jar.parent_path());
  std::filesystem::create_directories(libraries_folder / "org" / "example" / "greeting" / "1.0");
  auto jar_client = test::run_program({"jar", "cf", client_jar.string(), "-C", classes.string(), "Main.class"});
  ASSERT_EQ(jar_client.exit_code, 0) << jar_client.err;
  auto jar_library =
      test::run_program({"jar", "cf", (libraries_folder / "org/example/greeting/1.0/greeting-1.0.jar").string(), "-C",
                         classes.string(), "org/example/Greeting.class"});
  ASSERT_EQ(jar_library.exit_code, 0) << jar_library.err;

  // The client jar, then the libraries: one on the classpath, the same again, one kept off.
  std::vector<Library> libraries(3);
  libraries[0].name = "org.example:greeting:1.0";
  libraries[1].name = "org.example:greeting:1.0";
  libraries[2].name = "org.example:natives:1.0:natives-linux";
  libraries[2].include_in_classpath = false;
  const std::vector<std::string> client{client_jar.string()};
  SeenSet seen;
  std::vector<std::string> classpath;
  std::span<const std::string> texts(client);
  while (auto text = next_unique_string(texts, seen)) classpath.push_back(*text);
  ClasspathWalk walk{libraries, client_host_platform(std::nullopt), true, libraries_folder.string()};
  while (auto path = next_classpath_library(walk, seen)) classpath.push_back(*path);
  std::string joined;
  for (const auto& entry : classpath) joined += (joined.empty() ? "" : ":") + entry;

  const std::string natives = (root / "natives dir" / "with spaces").string();
  const Table jvm_table{{"natives_directory", natives}, {"library_directory", libraries_folder.string()},
                        {"classpath_separator", ":"},   {"launcher_name", "vantrel"},
                        {"launcher_version", "1"},      {"version_name", "1.20.1"},
                        {"classpath", joined}};
  const Table game_table{{"accessToken", "0"},
                         {"auth_access_token", "token"},
                         {"auth_session", "0"},
                         {"auth_player_name", "Steve Two"},
                         {"auth_xuid", ""},
                         {"auth_uuid", "u-1"},
                         {"uuid", "u-1"},
                         {"clientid", "c"},
                         {"user_properties", "{}"},
                         {"user_type", "msa"},
                         {"version_name", "1.20.1"},
                         {"assets_index_name", "5"},
                         {"game_directory", (root / "game dir").string()},
                         {"assets_root", "/assets"},
                         {"game_assets", "/assets"},
                         {"version_type", "release"},
                         {"resolution_width", "854"},
                         {"resolution_height", "480"}};

  std::vector<std::string> argv{"java"};
  for (const char* jvm : {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
                          "-cp", "${classpath}"}) {
    argv.push_back(expand_argument_tokens(jvm, jvm_table));
  }
  argv.push_back("Main");
  for (const char* game : {"--username", "${auth_player_name}", "--xuid", "${auth_xuid}", "--gameDir",
                           "${game_directory}", "--width", "${resolution_width}"}) {
    for (auto& word : expand_legacy_arguments(game, game_table)) argv.push_back(std::move(word));
  }
  auto java = test::run_program(argv);
  ASSERT_EQ(java.exit_code, 0) << java.err;
  EXPECT_EQ(joined,
            client_jar.string() + ":" + (libraries_folder / "org/example/greeting/1.0/greeting-1.0.jar").string());
  EXPECT_EQ(java.out,
            "arg[--username]\n"
            "arg[Steve Two]\n"
            "arg[--xuid]\n"
            "arg[--gameDir]\n"
            "arg[" +
                (root / "game dir").string() +
                "]\n"
                "arg[--width]\n"
                "arg[854]\n"
                "natives=" +
                natives +
                "\n"
                "classpath=" +
                joined +
                "\n"
                "greeting from a library\n");
}

}  // namespace
}  // namespace vantrel::core::minecraft
