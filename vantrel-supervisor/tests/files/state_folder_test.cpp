// Where the program keeps its own files for the user: XDG_STATE_HOME, then HOME, each only
// when it names an absolute folder.
#include "supervisor/files/state_folder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace vantrel::supervisor {
namespace {

TEST(UserStateFolder, IsTheFirstAbsoluteOfXdgStateHomeAndHome) {
  struct Case {
    std::optional<std::string> state;
    std::optional<std::string> home;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/s", "/h", "/s/vantrel"},
      {std::nullopt, "/h", "/h/.local/state/vantrel"},
      {"", "/h", "/h/.local/state/vantrel"},
      {"relative", "/h", "/h/.local/state/vantrel"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv state("XDG_STATE_HOME", c.state);
    test::ScopedEnv home("HOME", c.home);
    const auto folder = user_state_folder();
    const std::string name = c.state.value_or("(unset)") + " " + c.home.value_or("(unset)");
    if (c.folder) {
      ASSERT_TRUE(folder) << name;
      EXPECT_EQ(folder->string(), *c.folder) << name;
    } else {
      EXPECT_EQ(folder, std::unexpected(std::string("there is no folder to keep Vantrel's own files in, as neither "
                                                    "XDG_STATE_HOME nor HOME names one")))
          << name;
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor
