#include "supervisor/process_engine/stop_plan.hpp"

#include <gtest/gtest.h>

#include "supervisor/process_engine/engine_settings.hpp"

namespace vantrel::supervisor {
namespace {

using core::descriptor::ConsoleVia;
using core::descriptor::GameDescriptor;
using core::descriptor::StopVia;

// The plan as "kind/wait" words, with a console step's command:
// "console:stop/30000".
std::vector<std::string> describe(const StopPlan& plan) {
  std::vector<std::string> words;
  for (const auto& step : plan) {
    std::string word(stop_step_kind_name(step));
    if (const auto* console = std::get_if<ConsoleStopStep>(&step.kind)) word += ":" + console->command;
    words.push_back(word + "/" + std::to_string(step.wait_ms));
  }
  return words;
}

TEST(StopPlan, DefaultAndMinecraftPlans) {
  EXPECT_EQ(describe(default_stop_plan(true)),
            (std::vector<std::string>{"console:stop/30000", "terminate/8000", "kill/0"}));
  EXPECT_EQ(describe(default_stop_plan(false)), (std::vector<std::string>{"terminate/8000", "kill/0"}));

  const auto defaults = default_engine_settings();
  EXPECT_EQ(describe(defaults.stop_plan), describe(default_stop_plan(true)));
  EXPECT_FALSE(defaults.ready_marker.has_value());
  EXPECT_TRUE(std::holds_alternative<MinecraftPresence>(defaults.presence_rule));
  EXPECT_TRUE(std::holds_alternative<ConsoleViaStdin>(defaults.console_route));

  const auto minecraft = minecraft_engine_settings();
  EXPECT_EQ(describe(minecraft.stop_plan), (std::vector<std::string>{"console:stop/8000", "kill/0"}));
  EXPECT_FALSE(minecraft.ready_marker.has_value());
  EXPECT_TRUE(std::holds_alternative<MinecraftPresence>(minecraft.presence_rule));
  EXPECT_TRUE(std::holds_alternative<ConsoleViaStdin>(minecraft.console_route));
}

TEST(StopPlan, BuiltFromTheDescriptor) {
  const ExtensionCanStop only_palworld_stops = [](std::string_view name) { return name == "palworld"; };
  struct Case {
    const char* name;
    std::function<void(GameDescriptor&)> change;
    std::vector<std::string> plan;
  };
  const std::vector<Case> cases = {
      {"a console command with its grace",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "quit", 12000};
       },
       {"console:quit/12000", "terminate/8000", "kill/0"}},
      {"no grace: 30 s",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "quit", 0};
       },
       {"console:quit/30000", "terminate/8000", "kill/0"}},
      {"no command",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, std::nullopt, 5000};
       },
       {"terminate/8000", "kill/0"}},
      {"an empty command",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "", 5000};
       },
       {"terminate/8000", "kill/0"}},
      {"a console that takes no commands",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "quit", 5000};
         d.console.via = ConsoleVia::none;
       },
       {"terminate/8000", "kill/0"}},
      {"an RCON console that does not say where",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "quit", 5000};
         d.console.via = ConsoleVia::rcon;
       },
       {"terminate/8000", "kill/0"}},
      {"an RCON console",
       [](GameDescriptor& d) {
         d.stop = {StopVia::console, "quit", 5000};
         d.console = {ConsoleVia::rcon, core::descriptor::Rcon{core::descriptor::RconProtocol::webrcon, "rcon", "pw"}};
       },
       {"console:quit/5000", "terminate/8000", "kill/0"}},
      {"an interrupt",
       [](GameDescriptor& d) {
         d.stop = {StopVia::interrupt, std::nullopt, 9000};
       },
       {"interrupt/9000", "terminate/8000", "kill/0"}},
      {"an extension that can stop",
       [](GameDescriptor& d) {
         d.stop = {StopVia::extension, std::nullopt, 0};
         d.extension = core::descriptor::Extension{"palworld", {}};
       },
       {"extension/30000", "terminate/8000", "kill/0"}},
      {"an extension that cannot stop",
       [](GameDescriptor& d) {
         d.stop = {StopVia::extension, std::nullopt, 0};
         d.extension = core::descriptor::Extension{"hytale", {}};
       },
       {"terminate/8000", "kill/0"}},
      {"no extension named",
       [](GameDescriptor& d) {
         d.stop = {StopVia::extension, std::nullopt, 0};
       },
       {"terminate/8000", "kill/0"}},
  };
  for (const auto& c : cases) {
    GameDescriptor descriptor;
    c.change(descriptor);
    EXPECT_EQ(describe(build_stop_plan(descriptor, only_palworld_stops)), c.plan) << c.name;
  }

  GameDescriptor descriptor;
  descriptor.stop = {StopVia::extension, std::nullopt, 0};
  descriptor.extension = core::descriptor::Extension{"palworld", {}};
  const auto plan = build_stop_plan(descriptor, only_palworld_stops);
  const auto* step = std::get_if<ExtensionStopStep>(&plan.front().kind);
  ASSERT_NE(step, nullptr);
  EXPECT_TRUE(step->label.empty()) << "the runner fills the label";
  EXPECT_EQ(step->hook, nullptr) << "and the hook";
}

}  // namespace
}  // namespace vantrel::supervisor
