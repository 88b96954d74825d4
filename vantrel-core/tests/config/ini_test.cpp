#include "core/config/ini.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "core/config/encoding.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::config {
namespace {

using json::Value;

IniConfigError duplicate(std::string path) { return {IniConfigErrorKind::Duplicate, std::move(path), ""}; }
IniConfigError not_a_group(std::string path) { return {IniConfigErrorKind::NotAGroup, std::move(path), ""}; }
IniConfigError bad_value(std::string path, std::string_view reason) {
  return {IniConfigErrorKind::BadValue, std::move(path), std::string(reason)};
}

struct EditCase {
  std::string name;
  std::string text;
  std::vector<IniSetting> set;
  std::vector<std::string> remove;
  std::expected<std::string, IniConfigError> result;
};

void check(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    auto got = apply_ini_settings(c.text, c.set, c.remove);
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << fmt_config_edit_error(got.error());
      EXPECT_EQ(*got, *c.result) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error(), c.result.error()) << c.name;
    }
  }
}

TEST(IniSettings, SetsPlainKeys) {
  check({
      {"new section after a blank line",
       "[Other]\nA=1\n",
       {{"[ServerSettings]MaxPlayers", Value(16)}},
       {},
       "[Other]\nA=1\n\n[ServerSettings]\nMaxPlayers=16\n"},
      {"new section in an empty text",
       "",
       {{"[ServerSettings]MaxPlayers", Value(16)}},
       {},
       "[ServerSettings]\nMaxPlayers=16\n"},
      {"trailing blank lines give way to one",
       "[Other]\nA=1\n\n \n\t\n",
       {{"[S]K", Value(1)}},
       {},
       "[Other]\nA=1\n\n[S]\nK=1\n"},
      {"blank text gets no blank line", "\n\n", {{"[S]K", Value(1)}}, {}, "[S]\nK=1\n"},
      {"header matched without ASCII case",
       "[serversettings]\nMaxPlayers=8\n",
       {{"[ServerSettings]MaxPlayers", Value(16)}},
       {},
       "[serversettings]\nMaxPlayers=16\n"},
      {"header with spaces inside and around", "  [ S ]  \nK=1\n", {{"[S]K", Value(2)}}, {}, "  [ S ]  \nK=2\n"},
      {"header followed by a comment is no header",
       "[ServerSettings] ; note\nMaxPlayers=8\n",
       {{"[ServerSettings]MaxPlayers", Value(16)}},
       {},
       "[ServerSettings] ; note\nMaxPlayers=8\n\n[ServerSettings]\nMaxPlayers=16\n"},
      {"everything after = is replaced",
       "[S]\n  MaxPlayers = 8 ; eight\n",
       {{"[S]MaxPlayers", Value(16)}},
       {},
       "[S]\n  MaxPlayers =16\n"},
      {"key matched without ASCII case",
       "[S]\n  maxplayers\t= 8\n",
       {{"[S]MaxPlayers", Value(16)}},
       {},
       "[S]\n  maxplayers\t=16\n"},
      {"commented lines do not count",
       "[S]\n;MaxPlayers=8\n # MaxPlayers=8\nMaxPlayers=8\n",
       {{"[S]MaxPlayers", Value(16)}},
       {},
       "[S]\n;MaxPlayers=8\n # MaxPlayers=8\nMaxPlayers=16\n"},
      {"inserted after the section's last non-blank line",
       "[S]\nA=1\n\n[T]\nX=1\n[S]\nC=3\n",
       {{"[S]B", Value(2)}},
       {},
       "[S]\nA=1\nB=2\n\n[T]\nX=1\n[S]\nC=3\n"},
      {"inserted after the header of a blank section",
       "[S]\n\n\n[T]\n",
       {{"[S]B", Value(2)}},
       {},
       "[S]\nB=2\n\n\n[T]\n"},
      {"[] ends a section", "[S]\n[]\nK=1\n", {{"[S]K", Value(2)}}, {}, "[S]\nK=2\n[]\nK=1\n"},
      {"keys outside any section are not found", "K=1", {{"[S]K", Value(2)}}, {}, "K=1\n\n[S]\nK=2\n"},
      {"the same key in another section is another key",
       "[T]\nK=1\n[S]\n",
       {{"[S]K", Value(2)}},
       {},
       "[T]\nK=1\n[S]\nK=2\n"},
      {"a line without = is not an entry", "[S]\nK\n", {{"[S]K", Value(2)}}, {}, "[S]\nK\nK=2\n"},
      {"later sets see earlier ones",
       "",
       {{"[S]A", Value(1)}, {"[S]B", Value(2)}, {"[S]A", Value(3)}},
       {},
       "[S]\nA=3\nB=2\n"},
      {"a single line feed is one empty line", "\n", {}, {}, "\n"},
      {"the empty text stays empty", "", {}, {}, ""},
      {"a missing final line feed is added", "[S]\nA=1", {}, {}, "[S]\nA=1\n"},
      {"a key in two sections of the same name",
       "[S]\nMaxPlayers=8\n[T]\n[s]\nMaxPlayers=9\n",
       {{"[S]MaxPlayers", Value(16)}},
       {},
       std::unexpected(duplicate("[S]MaxPlayers"))},
      {"a key twice in one section", "[S]\nK=1\nk=2\n", {{"[S]K", Value(16)}}, {}, std::unexpected(duplicate("[S]K"))},
  });
}

TEST(IniSettings, KeepsTheFirstLineEnding) {
  check({
      {"CR LF on every line", "[S]\r\nA=1\nB=2\r\nC=3", {{"[S]A", Value(5)}}, {}, "[S]\r\nA=5\r\nB=2\r\nC=3\r\n"},
      {"CR LF for new lines too", "[T]\r\nX=1\r\n", {{"[S]A", Value(5)}}, {}, "[T]\r\nX=1\r\n\r\n[S]\r\nA=5\r\n"},
      {"LF when the first line ends in LF", "[S]\nA=1\r\n", {}, {}, "[S]\nA=1\n"},
      {"LF without any line break", "[S]", {{"[S]A", Value(5)}}, {}, "[S]\nA=5\n"},
      {"a lone CR is kept inside a line", "[S]\nA=1\rB\n", {}, {}, "[S]\nA=1\rB\n"},
  });
}

TEST(IniSettings, WritesValueTexts) {
  check({
      {"yes", "", {{"[S]K", Value(true)}}, {}, "[S]\nK=True\n"},
      {"no", "", {{"[S]K", Value(false)}}, {}, "[S]\nK=False\n"},
      {"negative integer", "", {{"[S]K", Value(-3)}}, {}, "[S]\nK=-3\n"},
      {"largest unsigned", "", {{"[S]K", Value(18446744073709551615ull)}}, {}, "[S]\nK=18446744073709551615\n"},
      {"fraction", "", {{"[S]K", Value(1.5)}}, {}, "[S]\nK=1.5\n"},
      {"whole float", "", {{"[S]K", Value(100.0)}}, {}, "[S]\nK=100.0\n"},
      {"shortest float", "", {{"[S]K", Value(0.1)}}, {}, "[S]\nK=0.1\n"},
      {"text unquoted for a key", "", {{"[S]K", Value("My \"Server\" \\ é")}}, {}, "[S]\nK=My \"Server\" \\ é\n"},
      {"empty text", "", {{"[S]K", Value("")}}, {}, "[S]\nK=\n"},
      {"text quoted for a member", "", {{"[S]K(M)", Value("ab")}}, {}, "[S]\nK=(M=\"ab\")\n"},
      {"number unquoted for a member", "", {{"[S]K(M)", Value(2)}}, {}, "[S]\nK=(M=2)\n"},
      {"list", "", {{"[S]K", Value::array({1})}}, {}, std::unexpected(bad_value("[S]K", reason_not_scalar))},
      {"object", "", {{"[S]K", Value::object()}}, {}, std::unexpected(bad_value("[S]K", reason_not_scalar))},
      {"null", "", {{"[S]K", Value()}}, {}, std::unexpected(bad_value("[S]K", reason_not_scalar))},
      {"line feed", "", {{"[S]K", Value("a\nb")}}, {}, std::unexpected(bad_value("[S]K", reason_control_char))},
      {"carriage return", "", {{"[S]K", Value("a\r")}}, {}, std::unexpected(bad_value("[S]K", reason_control_char))},
      {"tab", "", {{"[S]K", Value("a\tb")}}, {}, std::unexpected(bad_value("[S]K", reason_control_char))},
      {"delete", "", {{"[S]K", Value("\x7F")}}, {}, std::unexpected(bad_value("[S]K", reason_control_char))},
      {"next line U+0085",
       "",
       {{"[S]K", Value("a\xC2\x85")}},
       {},
       std::unexpected(bad_value("[S]K", reason_control_char))},
      {"control character in a member",
       "",
       {{"[S]K(M)", Value("\x01")}},
       {},
       std::unexpected(bad_value("[S]K(M)", reason_control_char))},
      {"quote in a member",
       "",
       {{"[S]K(M)", Value("a\"b")}},
       {},
       std::unexpected(bad_value("[S]K(M)", reason_quote_or_backslash))},
      {"backslash in a member",
       "",
       {{"[S]K(M)", Value("a\\")}},
       {},
       std::unexpected(bad_value("[S]K(M)", reason_quote_or_backslash))},
      {"a bad value fails before the key is looked up",
       "[S]\nK=1\nK=2\n",
       {{"[S]K", Value()}},
       {},
       std::unexpected(bad_value("[S]K", reason_not_scalar))},
      {"a failure returns no partial text",
       "[S]\nA=1\n",
       {{"[S]A", Value(2)}, {"[S]B", Value::array()}},
       {},
       std::unexpected(bad_value("[S]B", reason_not_scalar))},
  });
}

TEST(IniSettings, EditsGroupMembers) {
  check({
      {"replace a member",
       "[S]\nOpt=(Rate=1.0,Name=\"x\")\n",
       {{"[S]Opt(Rate)", Value(1.5)}},
       {},
       "[S]\nOpt=(Rate=1.5,Name=\"x\")\n"},
      {"replace a text member",
       "[S]\nOpt=(Rate=1.0,Name=\"x\")\n",
       {{"[S]Opt(Name)", Value("ab")}},
       {},
       "[S]\nOpt=(Rate=1.0,Name=\"ab\")\n"},
      {"member matched without case, written as the path says",
       "[S]\nOpt=(rate=1)\n",
       {{"[S]Opt(Rate)", Value(2)}},
       {},
       "[S]\nOpt=(Rate=2)\n"},
      {"members keep their spacing",
       "[S]\n  Opt = ( A=1, B = 2 ,C=3 )  \n",
       {{"[S]Opt(C)", Value(4)}},
       {},
       "[S]\n  Opt =( A=1, B = 2 ,C=4)\n"},
      {"append a missing member", "[S]\nOpt=(A=1)\n", {{"[S]Opt(B)", Value(2)}}, {}, "[S]\nOpt=(A=1,B=2)\n"},
      {"append to an empty group", "[S]\nOpt=()\n", {{"[S]Opt(B)", Value(2)}}, {}, "[S]\nOpt=(B=2)\n"},
      {"append to a blank group", "[S]\nOpt=( )\n", {{"[S]Opt(B)", Value(2)}}, {}, "[S]\nOpt=(B=2)\n"},
      {"new group line", "[S]\nX=1\n", {{"[S]Opt(Rate)", Value(1.5)}}, {}, "[S]\nX=1\nOpt=(Rate=1.5)\n"},
      {"nested groups and quoted commas are one member",
       "[S]\nOpt=(A=(1,(2)),B=\"x,y)\\\"\",C=3)\n",
       {{"[S]Opt(C)", Value(4)}},
       {},
       "[S]\nOpt=(A=(1,(2)),B=\"x,y)\\\"\",C=4)\n"},
      {"member named twice",
       "[S]\nOpt=(Rate=1.0,rate=2.0)\n",
       {{"[S]Opt(Rate)", Value(1.5)}},
       {},
       std::unexpected(duplicate("[S]Opt(Rate)"))},
      {"not a group: a number",
       "[S]\nOpt=5\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: trailing comma",
       "[S]\nOpt=(A=1,)\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: leading comma",
       "[S]\nOpt=(,A=1)\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: member without =",
       "[S]\nOpt=(A)\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: text after it",
       "[S]\nOpt=(A=1) x\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: never closes",
       "[S]\nOpt=(A=(1,2)\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: quote never closes",
       "[S]\nOpt=(A=\"1)\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
      {"not a group: backslash at the end",
       "[S]\nOpt=(A=\"\\\n",
       {{"[S]Opt(A)", Value(1)}},
       {},
       std::unexpected(not_a_group("[S]Opt(A)"))},
  });
}

TEST(IniSettings, RemovesKeysAndMembers) {
  check({
      {"remove a key", "[S]\nA=1\nB=2\n", {}, {"[S]A"}, "[S]\nB=2\n"},
      {"remove every member of that name", "[S]\nOpt=(Rate=1,rate=2,X=3)\n", {}, {"[S]Opt(Rate)"}, "[S]\nOpt=(X=3)\n"},
      {"remove the last member", "[S]\nOpt=(Rate=1)\n", {}, {"[S]Opt(Rate)"}, "[S]\nOpt=()\n"},
      {"an absent member leaves the line as it was",
       "[S]\n  Opt = ( A=1, B=2 )  \n",
       {},
       {"[S]Opt(C)"},
       "[S]\n  Opt = ( A=1, B=2 )  \n"},
      {"an absent key changes nothing", "[S]\nA=1\n", {}, {"[S]B", "[T]A"}, "[S]\nA=1\n"},
      {"removals come before sets", "[S]\nK=1\nZ=0\n", {{"[S]K", Value(2)}}, {"[S]K"}, "[S]\nZ=0\nK=2\n"},
      {"a key twice", "[S]\nK=1\n[S]\nK=2\n", {}, {"[S]K"}, std::unexpected(duplicate("[S]K"))},
      {"a member of a value that is no group",
       "[S]\nOpt=x\n",
       {},
       {"[S]Opt(A)"},
       std::unexpected(not_a_group("[S]Opt(A)"))},
  });
}

TEST(IniSettings, SkipsPathsThatDoNotRead) {
  const std::string text = "[S]\nKey=1\n";
  for (std::string path : {"Key=1", "[S]", "[S]Key()", "[S]Key(a-b)", "S]Key", "[S Key"}) {
    std::vector<IniSetting> set{{path, Value(2)}};
    std::vector<std::string> remove{path};
    EXPECT_EQ(apply_ini_settings(text, set, {}), text) << path;
    EXPECT_EQ(apply_ini_settings(text, {}, remove), text) << path;
  }
}

TEST(IniSettings, ErrorTexts) {
  EXPECT_EQ(fmt_config_edit_error(duplicate("[S]K")),
            "the game configuration sets \"[S]K\" more than once, so which one the game reads is unclear");
  EXPECT_EQ(fmt_config_edit_error(not_a_group("[S]K(M)")),
            "the game configuration has a value at \"[S]K(M)\" that is not a group of settings this can read");
  EXPECT_EQ(fmt_config_edit_error(bad_value("[S]K", reason_not_scalar)),
            "the value for \"[S]K\" is not text, a number or true/false");
  EXPECT_EQ(fmt_config_edit_error(bad_value("[S]K", reason_control_char)),
            "the value for \"[S]K\" contains a line break or control character, which this configuration file cannot "
            "store");
  EXPECT_EQ(fmt_config_edit_error(bad_value("[S]K(M)", reason_quote_or_backslash)),
            "the value for \"[S]K(M)\" contains a quotation mark or backslash, which this game's configuration cannot "
            "store safely");
}

TEST(IniKey, ReadsSettingPaths) {
  struct Case {
    std::string path;
    std::optional<IniSettingPath> read;
  };
  const std::vector<Case> cases = {
      {"[S]K", IniSettingPath{"S", "K", std::nullopt}},
      {"[ServerSettings]MaxPlayers", IniSettingPath{"ServerSettings", "MaxPlayers", std::nullopt}},
      {"[/Script/Pal.PalGameWorldSettings]OptionSettings(Difficulty_2)",
       IniSettingPath{"/Script/Pal.PalGameWorldSettings", "OptionSettings", "Difficulty_2"}},
      {"[Server Settings]K", IniSettingPath{"Server Settings", "K", std::nullopt}},
      {"[S]/Script/Engine.Game:Key", IniSettingPath{"S", "/Script/Engine.Game:Key", std::nullopt}},
      {"[S]Clé", IniSettingPath{"S", "Clé", std::nullopt}},
      {"[S]K;x", IniSettingPath{"S", "K;x", std::nullopt}},
      // Refused.
      {"K=1", std::nullopt},
      {"S]K", std::nullopt},
      {"[SK", std::nullopt},
      {"[S]", std::nullopt},
      {"[]K", std::nullopt},
      {"[ S]K", std::nullopt},
      {"[S ]K", std::nullopt},
      {"[S\xC2\xA0]K", std::nullopt},
      {"[S[x]K", std::nullopt},
      {"[S\x01x]K", std::nullopt},
      {"[S]K()", std::nullopt},
      {"[S]K(a-b)", std::nullopt},
      {"[S]K(a", std::nullopt},
      {"[S]K(a)(b)", std::nullopt},
      {"[S]K(\xC3\xA9)", std::nullopt},
      {"[S](M)", std::nullopt},
      {"[S]K)", std::nullopt},
      {"[S];K", std::nullopt},
      {"[S]#K", std::nullopt},
      {"[S]+K", std::nullopt},
      {"[S]-K", std::nullopt},
      {"[S].K", std::nullopt},
      {"[S]!K", std::nullopt},
      {"[S]K K", std::nullopt},
      {"[S]K\xE3\x80\x80", std::nullopt},
      {"[S]K\xC2\x85", std::nullopt},
      {"[S]K\x7F", std::nullopt},
      {"[S]K=V", std::nullopt},
      {"[S]K\"", std::nullopt},
      {"[S]K,L", std::nullopt},
      {"[S]K]", std::nullopt},
      {"[S]K[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ini_key(c.path), c.read) << c.path;
}

TEST(IniKey, MatchesSectionHeaders) {
  struct Case {
    std::string name;
    std::string line;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"ServerSettings", "[serversettings]", true},
      {"S", "  [ S ]\t\r", true},
      {"S", "\xC2\xA0[S]\xE3\x80\x80", true},
      {"Stra\xC3\x9F"
       "e",
       "[STRA\xC3\x9F"
       "E]",
       true},
      {"\xC3\xA9", "[\xC3\x89]", false},
      {"S", "[S] ; note", false},
      {"S", "[SS]", false},
      {"S", "S", false},
      {"S", "[S", false},
      {"S", "", false},
      {"", "[]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ini_section_matches(c.name, c.line), c.matches) << c.name << " / " << c.line;
}

TEST(IniKey, FindsControlCharacters) {
  for (std::string text : {"", "abc", "caf\xC3\xA9",
                           "a\xC2\xA0"
                           "b",
                           "\xE2\x80\xA8"})
    EXPECT_FALSE(has_control_char(text)) << text;
  for (std::string text :
       std::vector<std::string>{"a\tb", "\n", "\r", std::string(1, '\0'), "\x1F", "\x7F", "\xC2\x80", "\xC2\x9F"}) {
    EXPECT_TRUE(has_control_char(text)) << testing::PrintToString(text);
  }
}

// Random texts built from the characters the editor reacts to: every edit either fails or
// gives a text on which the same edit changes nothing more, and the line ending alone
// (normalised first) makes no difference to the edit.
TEST(IniSettings, RandomEditsSettle) {
  const std::vector<std::string> pieces = {"[S]", "[s]", "[T]", "[]",  " ",   "\t", "\r\n", "\n",
                                           "\n",  "K",   "k",   "Opt", "=",   "=",  "(",    ")",
                                           ",",   "\"",  "\\",  "A=1", "a=2", ";",  "#",    "\xC2\xA0"};
  const std::vector<std::string> paths = {"[S]K", "[S]Opt(A)", "[T]K", "[S]Opt(B)", "[s]New", "[U]K(A)"};
  std::mt19937 rng(2110);
  int succeeded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (unsigned n = rng() % 40; n > 0; --n) text += pieces[rng() % pieces.size()];
    std::vector<IniSetting> set;
    std::vector<std::string> remove;
    for (unsigned n = rng() % 3; n > 0; --n)
      set.emplace_back(paths[rng() % paths.size()], Value(rng() % 2 ? Value("v") : Value(7)));
    // A key both removed and set moves to the end of its section or group on every edit.
    auto entry = [](const std::string& path) { return path.substr(0, path.find('(')); };
    for (unsigned n = rng() % 2; n > 0; --n) {
      std::string path = paths[rng() % paths.size()];
      bool also_set =
          std::any_of(set.begin(), set.end(), [&](const IniSetting& s) { return entry(s.first) == entry(path); });
      if (!also_set) remove.push_back(path);
    }
    auto once = apply_ini_settings(text, set, remove);
    if (!once) continue;
    ++succeeded;
    auto twice = apply_ini_settings(*once, set, remove);
    ASSERT_TRUE(twice.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(*twice, *once) << testing::PrintToString(text);
    auto normalised = apply_ini_settings(text, {}, {});
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ(apply_ini_settings(*normalised, set, remove), once) << testing::PrintToString(text);
  }
  EXPECT_GT(succeeded, 1000);
}

// A Windows game's settings file: UTF-16LE with its mark and CR LF. The edit goes through
// read, apply and encode; iconv decodes the result, and it differs from the original only
// on the edited lines. Python's configparser, a strict INI reader, sees the new values.
TEST(IniSettings, EditsAUtf16FileByteExactExceptTheEditedLines) {
  const std::string original =
      "[/Script/Pal.PalGameWorldSettings]\r\n"
      "OptionSettings=(Difficulty=None,ServerName=\"Caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80\",ExpRate=1.000000)\r\n"
      "\r\n"
      "[ServerSettings]\r\n"
      "; a comment the game wrote\r\n"
      "MaxPlayers = 8\r\n"
      "Password=\r\n"
      "MOTD=Welcome \xE2\x80\x94 have fun\r\n";
  const std::string expected =
      "[/Script/Pal.PalGameWorldSettings]\r\n"
      "OptionSettings=(Difficulty=None,ServerName=\"Caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80\",ExpRate=2.5)\r\n"
      "\r\n"
      "[ServerSettings]\r\n"
      "; a comment the game wrote\r\n"
      "MaxPlayers =16\r\n"
      "MOTD=Welcome \xE2\x80\x94 have fun\r\n"
      "Region=\xC3\x89urope\r\n";

  test::ScratchFolder folder;
  auto utf8_path = folder.path() / "GameUserSettings.utf8.ini";
  test::write_file(utf8_path, original);
  auto utf16 = test::run_program({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", utf8_path.string()});
  ASSERT_EQ(utf16.exit_code, 0) << utf16.err;
  std::string file = "\xFF\xFE" + utf16.out;

  auto read = read_config_text(file);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->encoding, ConfigEncoding::Utf16LeBom);
  std::vector<IniSetting> set{{"[/Script/Pal.PalGameWorldSettings]OptionSettings(ExpRate)", Value(2.5)},
                              {"[ServerSettings]MaxPlayers", Value(16)},
                              {"[ServerSettings]Region", Value("\xC3\x89urope")}};
  std::vector<std::string> remove{"[ServerSettings]Password"};
  auto edited = apply_ini_settings(read->text, set, remove);
  ASSERT_TRUE(edited.has_value()) << fmt_config_edit_error(edited.error());
  std::string written = encode_config_text(*edited, read->encoding);

  ASSERT_TRUE(written.starts_with("\xFF\xFE"));
  auto edited_path = folder.path() / "GameUserSettings.ini";
  test::write_file(edited_path, written);
  auto back = test::run_program({"iconv", "-f", "UTF-16", "-t", "UTF-8", edited_path.string()});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, expected);
  // Untouched lines are the very same UTF-16 bytes as in the original file.
  auto untouched =
      test::run_program({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, "MOTD=Welcome \xE2\x80\x94 have fun\r\n");
  EXPECT_NE(written.find(untouched.out), std::string::npos);

  auto python = test::run_program({"python3", "-c",
                                   "import configparser, sys\n"
                                   "p = configparser.ConfigParser(strict=True, interpolation=None)\n"
                                   "p.optionxform = str\n"
                                   "p.read(sys.argv[1], encoding='utf-16')\n"
                                   "s = p['ServerSettings']\n"
                                   "print(s['MaxPlayers'], s['Region'], 'Password' in s, sep='|')\n"
                                   "print(p['/Script/Pal.PalGameWorldSettings']['OptionSettings'])\n",
                                   edited_path.string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "16|\xC3\x89urope|False\n"
            "(Difficulty=None,ServerName=\"Caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80\",ExpRate=2.5)\n");
}

}  // namespace
}  // namespace vantrel::core::config
