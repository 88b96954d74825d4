#include "core/engine/template.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/json/value.hpp"

namespace vantrel::core::engine {
namespace {

using json::Value;

std::string unknown_placeholder(std::string_view name, std::string_view text) {
  return "this game's descriptor uses \"{" + std::string(name) + "}\" in \"" + std::string(text) +
         "\", which is not a placeholder Vantrel knows. The file is part of the app, so this is a bug in Vantrel "
         "rather than something you can fix.";
}

Placeholder ph(PlaceholderKind kind, std::string argument = {}) { return {kind, std::move(argument)}; }

TEST(ParseTemplate, SplitsLiteralsAndPlaceholders) {
  using K = PlaceholderKind;
  struct Case {
    std::string text;
    std::vector<TemplateSegment> segments;
  };
  const Case cases[] = {
      {"", {}},
      {"100%{", {std::string("100%{")}},
      {"{abc", {std::string("{abc")}},
      {"a}b", {std::string("a}b")}},
      {"}}", {std::string("}}")}},
      {"{{setting:x}}", {std::string("{setting:x}}")}},
      {"{{{serverName}", {std::string("{"), ph(K::server_name)}},
      {"-port={port:game}", {std::string("-port="), ph(K::port, "game")}},
      {"{setting:a:b}", {ph(K::setting, "a:b")}},
      {"{secret:rcon}{extension:token}x", {ph(K::secret, "rcon"), ph(K::extension, "token"), std::string("x")}},
      {"{serverDir}/{runtimeDir} {bindAddress}{host}",
       {ph(K::server_dir), std::string("/"), ph(K::runtime_dir), std::string(" "), ph(K::bind_address), ph(K::host)}},
      {"{setting:x{y}", {ph(K::setting, "x{y")}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_template(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->segments, c.segments) << c.text;
  }
}

TEST(ParseTemplate, RefusesUnknownPlaceholders) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"{a{b}", "a{b"},
      {"x { serverName}", " serverName"},
      {"{ServerName}", "ServerName"},
      {"{Setting:x}", "Setting:x"},
      {"{port:}", "port:"},
      {"{}", ""},
      {"{setting:ok} {nope}", "nope"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_template(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), unknown_placeholder(c.name, c.text));
  }
}

// A user's own game.json is theirs to correct: they are told the placeholder, the field
// that holds it and what it could be. The app's own descriptor keeps saying whose fault
// it is, and a text that parses is the same parse for both.
TEST(ParseTemplate, AnUnknownPlaceholderIsToldToWhoeverWroteTheDescriptor) {
  int asked = 0;
  const std::function<std::string()> field = [&] {
    ++asked;
    return std::string("platforms.linux-x64.launch.args[3]");
  };
  auto users = parse_descriptor_template("--name={servername}", DescriptorAuthor::user, field);
  ASSERT_FALSE(users.has_value());
  EXPECT_EQ(
      users.error(),
      R"(this game's descriptor uses "{servername}" in platforms.linux-x64.launch.args[3] ("--name={servername}"), )"
      R"(which is not a placeholder Vantrel knows. Correct it there to one that it knows ({setting:KEY}, )"
      R"({port:NAME}, {secret:NAME}, {extension:NAME}, {serverName}, {serverDir}, {runtimeDir}, {bindAddress}, )"
      R"({host}); a "{" meant as text is written "{{".)");
  EXPECT_EQ(asked, 1);

  auto apps = parse_descriptor_template("--name={servername}", DescriptorAuthor::app, field);
  ASSERT_FALSE(apps.has_value());
  EXPECT_EQ(apps.error(), unknown_placeholder("servername", "--name={servername}"));

  for (const DescriptorAuthor author : {DescriptorAuthor::app, DescriptorAuthor::user}) {
    auto parsed = parse_descriptor_template("{{x} {serverName}", author, field);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *parse_template("{{x} {serverName}"));
  }
  EXPECT_EQ(asked, 1);
}

TEST(ParseTemplate, PlaceholdersAndTheirWrittenForms) {
  auto listed = template_placeholders("a{setting:x:y}b{port:game}{{c{serverName}{host}");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> written;
  for (const auto& p : *listed) written.push_back(placeholder_text(p));
  EXPECT_EQ(written, (std::vector<std::string>{"{setting:x:y}", "{port:game}", "{serverName}", "{host}"}));

  EXPECT_EQ(placeholder_text(ph(PlaceholderKind::secret, "rcon")), "{secret:rcon}");
  EXPECT_EQ(placeholder_text(ph(PlaceholderKind::extension, "t")), "{extension:t}");
  EXPECT_EQ(placeholder_text(ph(PlaceholderKind::server_dir)), "{serverDir}");
  EXPECT_EQ(placeholder_text(ph(PlaceholderKind::runtime_dir)), "{runtimeDir}");
  EXPECT_EQ(placeholder_text(ph(PlaceholderKind::bind_address)), "{bindAddress}");

  EXPECT_FALSE(template_placeholders("{bad}").has_value());
}

LaunchContext sample_context() {
  LaunchContext context;
  context.settings["motd"] = Value(nullptr);
  context.settings["name"] = Value("Alpine \"World\"");
  context.settings["flag"] = Value(true);
  context.settings["yes"] = Value("yes");
  context.settings["maxPlayers"] = Value(10);
  context.settings["neg"] = Value(-3);
  context.settings["ratio"] = Value(1.5);
  context.settings["list"] = Value::parse(R"(["a",{"b":1}])");
  context.ports["game"] = 25565;
  context.secrets["rcon"] = "s3cret";
  context.extension_outputs["token"] = "tok";
  context.server_name = "My Server";
  context.server_dir = "/srv/s1";
  context.runtime_dir = "/rt/game";
  context.bind_address = "127.0.0.1";
  return context;
}

TEST(RenderTemplate, InsertsValuesUnchanged) {
  const LaunchContext context = sample_context();
  struct Case {
    std::string text;
    std::string rendered;
  };
  const Case cases[] = {
      {"", ""},
      {"-port={port:game}", "-port=25565"},
      {"{setting:name}", "Alpine \"World\""},
      {"{setting:flag}/{setting:maxPlayers}/{setting:neg}/{setting:ratio}", "true/10/-3/1.5"},
      {"{setting:list}", R"(["a",{"b":1}])"},
      {"{secret:rcon}:{extension:token}", "s3cret:tok"},
      {"{serverName}|{serverDir}|{runtimeDir}|{bindAddress}", "My Server|/srv/s1|/rt/game|127.0.0.1"},
      {"{{setting:x}}", "{setting:x}}"},
  };
  for (const auto& c : cases) {
    auto rendered = render_template(c.text, context);
    ASSERT_TRUE(rendered.has_value()) << c.text << ": " << rendered.error();
    ASSERT_TRUE(rendered->has_value()) << c.text;
    EXPECT_EQ(**rendered, c.rendered);
  }

  LaunchContext empty_texts;
  auto rendered = render_template("[{serverName}{serverDir}{bindAddress}]", empty_texts);
  ASSERT_TRUE(rendered.has_value() && rendered->has_value());
  EXPECT_EQ(**rendered, "[]");
}

TEST(RenderTemplate, UnsetSettingOmitsButLaterFailuresWin) {
  const LaunchContext context = sample_context();
  auto omitted = render_template("--name={setting:motd}", context);
  ASSERT_TRUE(omitted.has_value());
  EXPECT_FALSE(omitted->has_value());

  auto failed = render_template("{setting:motd}{port:nope}", context);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "this server has no port called \"nope\" to start with.");
}

TEST(RenderTemplate, FailuresNameWhatIsMissing) {
  LaunchContext context = sample_context();
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{setting:nope}", "this game's descriptor refers to a setting called \"nope\" that it does not declare."},
      {"{port:query}", "this server has no port called \"query\" to start with."},
      {"{secret:admin}", "this server has no \"admin\" password to start with."},
      {"{extension:owner}",
       "this game's extension did not provide \"owner\" for the launch. This is a bug in Vantrel rather than "
       "something you can fix."},
      {"{host}",
       "this game's descriptor uses {host} where the server runs, but the address a player connects to is only known "
       "to Vantrel's servers. The file is part of the app, so this is a bug in Vantrel rather than something you can "
       "fix."},
      {"x{setting:name}{bad}", unknown_placeholder("bad", "x{setting:name}{bad}")},
  };
  for (const auto& c : cases) {
    auto rendered = render_template(c.text, context);
    ASSERT_FALSE(rendered.has_value()) << c.text;
    EXPECT_EQ(rendered.error(), c.message);
  }

  context.runtime_dir.clear();
  auto rendered = render_template("{runtimeDir}/bin", context);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), "The host has not supplied this game's runtimeDir.");
}

// The rendered typed value as compact-ish text, "omitted", or the failure.
std::string typed(const std::expected<std::optional<Value>, std::string>& result) {
  if (!result) return "error: " + result.error();
  if (!*result) return "omitted";
  return (*result)->dump();
}

TEST(RenderTemplateValue, KeepsTheTypeOfALoneSetting) {
  const LaunchContext context = sample_context();
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"{setting:maxPlayers}", "10"},
      {"{setting:maxPlayers} players", R"("10 players")"},
      {"{setting:flag}", "true"},
      {"{setting:yes}", R"("yes")"},
      {"{setting:ratio}", "1.5"},
      {"{setting:list}", R"("[\"a\",{\"b\":1}]")"},
      {"{setting:motd}", "omitted"},
      {"{port:game}", R"("25565")"},
      {"16", R"("16")"},
      {"{setting:nope}", "error: this game's descriptor refers to a setting called \"nope\" that it does not declare."},
  };
  for (const auto& c : cases) EXPECT_EQ(typed(render_template_value(c.text, context)), c.value) << c.text;
}

TEST(RenderTemplateScalar, TypesLiteralsAndLonePorts) {
  const LaunchContext context = sample_context();
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"True", R"("True")"},
      {"25565", "25565"},
      {" -2.5e1 ", "-25.0"},
      {"007", R"("007")"},
      {"1,2", R"("1,2")"},
      {"", R"("")"},
      {"{port:game}", "25565"},
      {"{port:nope}", "error: this server has no port called \"nope\" to start with."},
      {"{setting:maxPlayers}", "10"},
      {"{setting:name}", R"("Alpine \"World\"")"},
      {"{setting:motd}", "omitted"},
      {"port {port:game}", R"("port 25565")"},
  };
  for (const auto& c : cases) EXPECT_EQ(typed(render_template_scalar(c.text, context)), c.value) << c.text;
}

// The README's table of placeholders, for people who write a descriptor, names each one a
// server's launch line and configuration files can have, and nothing else; the one for
// join links alone is named beside it.
TEST(TemplateReadme, TheReadmeListsEveryPlaceholderOfALaunch) {
  std::ifstream file(std::filesystem::path(VANTREL_SOURCE_ROOT) / "README.md");
  std::string line;
  std::set<std::string> listed;
  bool host_named = false;
  while (std::getline(file, line)) {
    host_named = host_named || line.find("`{host}`") != std::string::npos;
    if (!line.starts_with("  | `{")) continue;
    const std::size_t end = line.find("}`", 5);
    ASSERT_NE(end, std::string::npos) << line;
    auto placeholders = template_placeholders(line.substr(4, end - 3));
    ASSERT_TRUE(placeholders.has_value()) << line;
    ASSERT_EQ(placeholders->size(), 1u) << line;
    listed.insert(placeholder_text(Placeholder{placeholders->front().kind, "NAME"}));
  }
  std::set<std::string> expanded;
  for (auto kind = PlaceholderKind::setting; kind != PlaceholderKind::host;
       kind = static_cast<PlaceholderKind>(static_cast<int>(kind) + 1)) {
    expanded.insert(placeholder_text(Placeholder{kind, "NAME"}));
  }
  EXPECT_EQ(listed, expanded);
  EXPECT_TRUE(host_named);
}

}  // namespace
}  // namespace vantrel::core::engine
