// Tables of descriptors and the exact, ordered findings each one gives, for the tests of
// the validation's rule groups, with the sentences and settings several of them share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/validate/descriptor.hpp"
#include "core/engine/validate/platform.hpp"
#include "engine/descriptor_cases.hpp"

namespace vantrel::core::engine::testing {

using Lines = std::vector<std::string>;

inline const std::string kBindWarning =
    "this game has an administrative console or API and nothing in its launch "
    "line says which address to bind it "
    "to, so the game will choose \u2014 and most choose every network "
    "interface. Pass {bindAddress} where this game "
    "takes a bind address.";
inline const std::string kAppBug = " This is a bug in Vantrel rather than something you can fix.";

// Settings of the Hytale extension that pass its own checks.
inline constexpr std::string_view kHytaleConfig =
    R"({"clientId": "hytale-server", "scope": "openid", "deviceUrl": "https://oauth.example.com/device",
        "tokenUrl": "https://oauth.example.com/token", "profilesUrl": "https://account.example.com/profiles",
        "sessionUrl": "https://sessions.example.com/session"})";

inline std::string with_hytale(std::string_view before, std::string_view after = "") {
  return std::string(before) + R"("extension": {"name": "hytale", "config": )" + std::string(kHytaleConfig) + "}" +
         std::string(after);
}

// One descriptor in, the exact ordered findings out. Each case changes the sound game
// by a merge patch, so every finding listed comes from that change.
struct Golden {
  std::string name;
  std::string patch;
  Lines problems;
  Lines warnings;
};

// The findings of the platform rules alone.
inline DescriptorReport platform_findings(std::string_view patch) {
  DescriptorReport report;
  validate_platform_runtime(game_with(patch), report);
  return report;
}

// Each case's patch judged by `findings`, every finding compared in order.
inline void expect_findings(const std::vector<Golden>& cases, DescriptorReport (*findings)(std::string_view patch)) {
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorReport report = findings(c.patch);
    EXPECT_EQ(report.problems, c.problems);
    EXPECT_EQ(report.warnings, c.warnings);
  }
}

// By the whole validation, and by the platform rules alone.
inline void expect_golden(const std::vector<Golden>& cases) {
  expect_findings(cases, [](std::string_view patch) { return validate_descriptor(game_with(patch)); });
}
inline void expect_cases(const std::vector<Golden>& cases) { expect_findings(cases, platform_findings); }

}  // namespace vantrel::core::engine::testing
