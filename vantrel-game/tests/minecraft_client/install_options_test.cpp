#include "game/minecraft_client/install_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

// Sets MODRINTH_LAUNCHER_META_URL (or clears it) for one test and restores it afterwards.
class MetaVariable {
 public:
  explicit MetaVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~MetaVariable() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "MODRINTH_LAUNCHER_META_URL";
  std::optional<std::string> saved_;
};

TEST(LauncherMetaAddress, TheVariableWinsWithoutItsTrailingSlashes) {
  struct Case {
    std::optional<std::string> variable;
    std::string address;
  };
  const std::string standard = supervisor::minecraft_vendors().modrinth_launcher_meta.address;
  const std::vector<Case> cases{
      {"https://meta.example.test//", "https://meta.example.test"},
      {"https://meta.example.test/v0", "https://meta.example.test/v0"},
      {std::nullopt, standard},
      // Not UTF-8: the standard address.
      {std::string("https://meta.\xff.test"), standard},
  };
  for (const Case& c : cases) {
    MetaVariable set(c.variable);
    EXPECT_EQ(launcher_meta_base_url(), c.address) << c.variable.value_or("(unset)");
  }
  EXPECT_EQ(standard, "https://launcher-meta.modrinth.com");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
