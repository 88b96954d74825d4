#include "supervisor/executor/executor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace vantrel::supervisor {
namespace {

TEST(SelectExecutor, AlwaysNativeAndWarnsAboutOtherNames) {
  struct Case {
    std::optional<std::string> value;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"native", ""},
      {"\xFF\xFE", ""},  // not text: passed over silently
      {"NATIVE",
       "VANTREL_EXECUTOR=NATIVE is not an executor this build has; "
       "using native\n"},
      {"docker",
       "VANTREL_EXECUTOR=docker is not an executor this build has; "
       "using native\n"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv variable("VANTREL_EXECUTOR", c.value);
    ::testing::internal::CaptureStderr();
    auto engine = select_executor(ProcessLaunch{"java", {"-jar", "server.jar"}, {}, {}}, minecraft_engine_settings());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.value.value_or("(unset)");
    } else {
      EXPECT_TRUE(logged.ends_with("] " + c.warning)) << logged;
    }
    ASSERT_TRUE(engine && engine->executor);
    EXPECT_EQ(engine->executor->executor_name(), "native");
    EXPECT_EQ(engine->executor->executor_platform(), "linux-x64");
    EXPECT_EQ(engine->launch.args, (std::vector<std::string>{"-jar", "server.jar"}));
    EXPECT_EQ(engine->settings.stop_plan.size(), 2u) << "the settings given are kept";
    ASSERT_TRUE(engine->slot);
    EXPECT_FALSE(engine->slot->attached.has_value());
    EXPECT_EQ(engine->job, nullptr);
  }
}

TEST(SelectExecutor, DefaultEngineHasTheDefaultSettings) {
  test::ScopedEnv variable("VANTREL_EXECUTOR", std::nullopt);
  auto engine = make_default_engine(ProcessLaunch{"server", {}, {}, {}});
  EXPECT_EQ(engine->settings.stop_plan.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ConsoleViaStdin>(engine->settings.console_route));
  auto other = make_default_engine(ProcessLaunch{"server", {}, {}, {}});
  EXPECT_NE(engine->executor, other->executor) << "each engine has its own executor";
  EXPECT_NE(engine->slot, other->slot);
}

}  // namespace
}  // namespace vantrel::supervisor
