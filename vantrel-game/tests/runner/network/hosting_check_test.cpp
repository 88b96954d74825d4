#include "game/runner/network/hosting_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

core::descriptor::GameDescriptor terraria() {
  std::string text =
      test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/direct.json");
  auto read = core::descriptor::deserialize_game_descriptor(*core::json::parse_value(text));
  EXPECT_TRUE(read.has_value());
  return *read;  // needs 2048 MB of memory, 1024 MB of disk and 2 cores
}

core::MachineFacts machine(std::uint64_t memory_mb, std::uint64_t free_disk_mb) {
  return core::MachineFacts{
      .platform = "linux-x64", .cpu_cores = 8, .memory_mb = memory_mb, .free_disk_mb = free_disk_mb};
}

TEST(CheckHostingPlan, AComputerBelowTheRequirementsGetsThePlansSentences) {
  auto game = terraria();
  auto small = machine(512, 100);
  auto plan = core::engine::plan_hosting(game, small, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(plan.hostable);
  ASSERT_GE(plan.blockers.size(), 2u) << "memory and disk both fall short";
  std::string joined = plan.blockers[0];
  for (std::size_t i = 1; i < plan.blockers.size(); ++i) joined += " " + plan.blockers[i];

  auto refused = check_hosting_plan(plan, game, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RunnerError{RunnerErrorCode::requires_unmet, joined}));
}

TEST(CheckHostingPlan, AHostableComputerPasses) {
  auto game = terraria();
  auto big = machine(65536, 500000);
  auto plan = core::engine::plan_hosting(game, big, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(plan.hostable) << (plan.blockers.empty() ? "" : plan.blockers.front());
  EXPECT_TRUE(check_hosting_plan(plan, game, big).has_value());
}

TEST(CheckHostingPlan, RequirementsThatCouldNotBeMeasuredAreNotMet) {
  const RunnerError unchecked{
      RunnerErrorCode::requires_unmet,
      "This computer's available resources could not be checked. Check disk access and try again."};
  auto game = terraria();
  core::engine::HostingPlan hostable;
  hostable.hostable = true;

  EXPECT_EQ(check_hosting_plan(hostable, game, machine(0, 500000)), std::unexpected(unchecked)) << "memory unknown";
  EXPECT_EQ(check_hosting_plan(hostable, game, machine(65536, 0)), std::unexpected(unchecked)) << "free space unknown";
  hostable.server_present = true;
  EXPECT_TRUE(check_hosting_plan(hostable, game, machine(65536, 0)).has_value())
      << "an install already here needs no free-space figure";

  game.requires_.ram_mb = 0;
  game.requires_.disk_mb = 0;
  hostable.server_present = false;
  EXPECT_TRUE(check_hosting_plan(hostable, game, machine(0, 0)).has_value()) << "nothing required, nothing measured";
}

}  // namespace
}  // namespace vantrel::game::runner
