#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateConfigFiles, GoldenCases) {
  expect_golden({
      // Configuration files.
      {"configuration file outside, with an undeclared setting",
       R"({"config": [{"file": "../server.properties", "keys": {"motd": "{setting:motd}", "port": "{port:game}"}}]})",
       {R"(a configuration file is given as "../server.properties", which points outside the server's own folder.)",
        R"("{setting:motd}" uses a setting called "motd" that this game does not declare.)"},
       {}},
      {"JSON keys that are values and groups at once",
       R"({"config": [{"file": "settings.json", "format": "json", "keys": {"a": "1", "a.b": "2", "a.b.c": "3", )"
       R"("x..y": "4"}}]})",
       {R"("x..y" in settings.json is not a setting path: parts are separated by single dots.)",
        R"(settings.json sets both "a" and "a.b", so "a" would have to be a value and a group of values at once.)",
        R"(settings.json sets both "a" and "a.b.c", so "a" would have to be a value and a group of values at once.)",
        R"(settings.json sets both "a.b" and "a.b.c", so "a.b" would have to be a value and a group of values at )"
        R"(once.)"},
       {}},
      {"INI keys spelled twice, whole and by member, and one without a "
       "section",
       R"j({"config": [{"file": "Game.ini", "format": "ini", "keys": {"[S]K": "1", "[s]k": "2", "[S]K(M)": "3", "K": )j"
       R"j("4"}}]})j",
       {R"j("K" in Game.ini is not an INI setting: write "[Section]Key", or "[Section]Key(Member)" for one member of )j"
        R"j(a struct.)j",
        R"(Game.ini sets "[s]k" more than once, spelled differently.)",
        R"(Game.ini sets "[s]k" both whole and member by member, so it would have to be a value and a group of values )"
        R"(at once.)"},
       {}},
      {"TOML configuration file",
       R"({"config": [{"file": "config.toml", "format": "toml", "keys": {"a": "{setting:nope}"}}]})",
       {R"("{setting:nope}" uses a setting called "nope" that this game does not declare.)",
        "this runner supports JSON, INI and properties configuration "
        "files. This game's format needs an engine "
        "extension."},
       {}},
      {"configuration file without a name",
       R"({"config": [{"file": "", "format": "xml", "keys": {}}]})",
       {"one of this game's configuration files has no name.",
        "this runner supports JSON, INI and properties configuration "
        "files. This game's format needs an engine "
        "extension."},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
