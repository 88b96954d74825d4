// check_descriptor_for_host, with the descriptors of the descriptor model's own tests.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/validate/descriptor.hpp"
#include "core/json/parse.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

core::json::Value fixture_descriptor(const std::string& name) {
  std::string text = test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/" + name);
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << name;
  return value ? *value : core::json::Value{};
}

RunnerError unmet(const char* message) { return RunnerError{RunnerErrorCode::requires_unmet, message}; }

TEST(CheckDescriptorForHost, TermsComeFirstEvenForAnUnreadableDescriptor) {
  auto refused = check_descriptor_for_host(core::json::Value("not a descriptor"), false, "linux-x64");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RunnerError{RunnerErrorCode::licence_not_accepted,
                                          "Accept this game's terms before downloading or starting its server."}));
}

TEST(CheckDescriptorForHost, AnUnreadableDescriptorHidesTheReadersDetail) {
  core::json::Value broken = fixture_descriptor("direct.json");
  broken["ports"] = "not a list";
  auto refused = check_descriptor_for_host(broken, true, "linux-x64");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (RunnerError{RunnerErrorCode::descriptor_invalid,
                         "This game's descriptor cannot be read. Update Vantrel Desktop and try again."}));
}

TEST(CheckDescriptorForHost, EveryValidationProblemIsInTheMessage) {
  core::json::Value faulty = fixture_descriptor("direct.json");
  faulty["id"] = "../escape";
  faulty["ports"][0]["port"] = 0;
  auto read = core::descriptor::deserialize_game_descriptor(faulty);
  ASSERT_TRUE(read.has_value());
  auto problems = core::engine::validate_descriptor(*read).problems;
  ASSERT_GE(problems.size(), 2u);
  std::string joined = problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) joined += " " + problems[i];

  auto refused = check_descriptor_for_host(faulty, true, "linux-x64");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RunnerError{RunnerErrorCode::descriptor_invalid, joined}));
}

TEST(CheckDescriptorForHost, TheTargetMustBeAHostThatCanBeServedFromHere) {
  auto direct = check_descriptor_for_host(fixture_descriptor("direct.json"), true, "linux-x64");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->id, "terraria");

  EXPECT_EQ(check_descriptor_for_host(fixture_descriptor("direct.json"), true, "darwin-arm64").error(),
            unmet("This game cannot be hosted on this computer."));
  EXPECT_EQ(check_descriptor_for_host(fixture_descriptor("direct.json"), true, "Linux-x64").error(),
            unmet("This game cannot be hosted on this computer."));

  // Another computer's server, fetched from here: only sources that download anywhere.
  EXPECT_TRUE(check_descriptor_for_host(fixture_descriptor("steamcmd.json"), true, "win32-x64").has_value());
  EXPECT_TRUE(check_descriptor_for_host(fixture_descriptor("direct.json"), true, "win32-x64").has_value());
  EXPECT_EQ(check_descriptor_for_host(fixture_descriptor("tool.json"), true, "linux-arm64").error(),
            unmet("This game's server cannot be downloaded on this computer for another one."));
}

}  // namespace
}  // namespace vantrel::game::runner
