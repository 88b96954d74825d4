#include "core/minecraft/rule_evaluation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::core::minecraft {
namespace {

Rule allow() { return Rule{"allow", std::nullopt, std::nullopt}; }
Rule on_os(std::string action, std::optional<std::string> name, std::optional<std::string> arch = std::nullopt) {
  return Rule{std::move(action), OsRule{std::move(name), std::nullopt, std::move(arch)}, std::nullopt};
}
Rule with_features(std::string action, FeatureMap features) {
  return Rule{std::move(action), std::nullopt, std::move(features)};
}

const HostPlatform kLinux = client_host_platform(std::nullopt);

TEST(RulesAllow, VerdictsOnLinuxAmd64) {
  LaunchFeatures none;
  LaunchFeatures resolution;
  resolution.has_custom_resolution = true;
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    LaunchFeatures features;
    bool base_name_match;
    bool allowed;
  };
  const Case cases[] = {
      {"no rules", {}, none, true, true},
      {"allow, then disallow osx", {allow(), on_os("disallow", "osx")}, none, true, true},
      {"allow osx alone", {on_os("allow", "osx")}, none, true, false},
      {"allow, then an unmatched allow osx", {allow(), on_os("allow", "osx")}, none, true, false},
      {"disallow osx alone", {on_os("disallow", "osx")}, none, true, true},
      {"disallow without conditions", {Rule{"disallow", std::nullopt, std::nullopt}}, none, true, false},
      {"another action on osx", {on_os("deny", "osx")}, none, true, false},
      {"another action without conditions", {Rule{"deny", std::nullopt, std::nullopt}}, none, true, false},
      {"allow on x86", {on_os("allow", "linux", "x86")}, none, true, false},
      {"allow on arm, no name", {on_os("allow", std::nullopt, "arm")}, none, true, false},
      {"allow on x86_64 ignores the arch", {on_os("allow", "linux", "x86_64")}, none, true, true},
      {"allow on an OS with no name", {on_os("allow", std::nullopt)}, none, false, true},
      {"linux-arm64 by base name", {on_os("allow", "linux-arm64")}, none, true, true},
      {"linux-arm64 by exact name", {on_os("allow", "linux-arm64")}, none, false, false},
      {"custom resolution wanted, not set",
       {with_features("allow", {{"has_custom_resolution", true}})},
       none,
       true,
       false},
      {"custom resolution wanted and set",
       {with_features("allow", {{"has_custom_resolution", true}})},
       resolution,
       true,
       true},
      {"unknown feature false", {with_features("allow", {{"is_moon_phase", false}})}, resolution, true, true},
      {"unknown feature true", {with_features("allow", {{"is_moon_phase", true}})}, resolution, true, false},
      {"feature without a value", {with_features("allow", {{"is_demo_user", std::nullopt}})}, none, true, true},
      {"empty features", {with_features("allow", {})}, none, true, true},
      {"features beside an OS are not looked at",
       {Rule{"allow", OsRule{"linux", std::nullopt, std::nullopt}, FeatureMap{{"is_demo_user", true}}}},
       none,
       true,
       true},
      {"disallow on a matched feature",
       {with_features("disallow", {{"has_custom_resolution", true}})},
       resolution,
       true,
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules_allow(c.rules, kLinux, c.features, c.base_name_match), c.allowed) << c.what;
}

TEST(RulesAllow, OsNamesMatchedOnLinuxByArchitecture) {
  const std::vector<std::string> names = {"linux",     "linux-arm32", "linux-arm64",   "osx",
                                          "osx-arm64", "windows",     "windows-arm64", "Linux"};
  struct Case {
    const char* arch;
    bool base_name_match;
    std::vector<std::string> matching;
  };
  const Case cases[] = {
      {"aarch64", false, {"linux-arm64"}}, {"aarch64", true, {"linux", "linux-arm32", "linux-arm64"}},
      {"arm", false, {"linux-arm32"}},     {"arm", true, {"linux", "linux-arm32", "linux-arm64"}},
      {"amd64", false, {"linux"}},         {"amd64", true, {"linux", "linux-arm32", "linux-arm64"}},
      {"x86_64", false, {"linux"}},
  };
  for (const auto& c : cases) {
    HostPlatform host = client_host_platform(c.arch);
    std::vector<std::string> matching;
    for (const auto& name : names) {
      if (rules_allow(std::vector<Rule>{on_os("allow", name)}, host, {}, c.base_name_match)) matching.push_back(name);
    }
    EXPECT_EQ(matching, c.matching) << c.arch << " base names " << c.base_name_match;
  }
}

TEST(RulesAllow, ClientCommandPlatform) {
  EXPECT_EQ(client_host_platform(std::nullopt), (HostPlatform{"linux", "amd64", ":", "64"}));
  EXPECT_EQ(client_host_platform("aarch64"), (HostPlatform{"linux", "aarch64", ":", "64"}));
}

}  // namespace
}  // namespace vantrel::core::minecraft
