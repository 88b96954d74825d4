#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::kBindWarning;

TEST(ValidateBindAddress, GoldenCases) {
  expect_golden({
      // The bind address.
      {"bind address only in a text the template reader refuses",
       R"({"console": {"via": "rcon", "rcon": {"port": "admin", "secret": "admin"}},
           "ports": [{"name": "game", "port": 7777, "expose": true}, {"name": "admin", "proto": "tcp", "port": 25575}],
           "platforms": {"linux-x64": {"launch": {"env": {"BIND": "{bindAddress}{nope}"}}}}})",
       {R"(this game's descriptor uses "{nope}" in "{bindAddress}{nope}", which is not a placeholder Vantrel knows. )"
        R"(The file is part of the app, so this is a bug in Vantrel rather than something you can fix.)"},
       {kBindWarning}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
