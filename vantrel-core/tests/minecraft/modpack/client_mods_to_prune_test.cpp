#include "core/minecraft/modpack/client_mods_to_prune.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

ScannedModJar jar(std::string file, std::optional<std::string> id, ModSide side, std::vector<std::string> needs,
                  bool listed = false) {
  return {std::move(file), ModJarInfo{std::move(needs), std::move(id), side}, listed};
}

TEST(ClientModsToPrune, PicksClientModsMissingARequirementUntilNothingChanges) {
  using S = ModSide;
  struct Case {
    std::string name;
    std::vector<ScannedModJar> jars;
    std::vector<std::string> pruned;
  };
  const std::vector<Case> cases = {
      {"empty scan", {}, {}},
      {"requirements provided in any case",
       {jar("c.jar", "c", S::client, {"Lib"}), jar("lib.jar", "LIB", S::server_or_any, {})},
       {}},
      {"client jar missing a mod, server jar with the same need stays",
       {jar("s.jar", "s", S::server_or_any, {"gone"}), jar("c.jar", "c", S::client, {"gone"})},
       {"c.jar"}},
      {"listed jar of any side is a candidate",
       {jar("l.jar", "l", S::server_or_any, {"gone"}, true), jar("u.jar", "u", S::undetermined, {"gone"})},
       {"l.jar"}},
      {"chain: B then A, whatever the listing order",
       {jar("a.jar", "a", S::client, {"b"}), jar("b.jar", "b", S::client, {"c"})},
       {"b.jar", "a.jar"}},
      {"chain through a listed jar and a server requirement",
       {jar("b.jar", "b", S::undetermined, {"missing"}, true), jar("a.jar", "a", S::client, {"B"}),
        jar("s.jar", "s", S::server_or_any, {"b"})},
       {"b.jar", "a.jar"}},
      {"picking one of two jars with one id takes the id away",
       {jar("x1.jar", "x", S::client, {"gone"}), jar("x2.jar", "x", S::server_or_any, {}),
        jar("y.jar", "y", S::client, {"x"})},
       {"x1.jar", "y.jar"}},
      {"candidate without requirements is never picked", {jar("c.jar", std::nullopt, S::client, {})}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(client_mods_to_prune(c.jars), c.pruned) << c.name;
}

}  // namespace
}  // namespace vantrel::core::minecraft
