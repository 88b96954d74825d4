#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidatePorts, GoldenCases) {
  expect_golden({
      // Ports.
      {"ports twice, without a number, without a name",
       R"({"ports": [{"name": "game", "port": 7777, "expose": true}, {"name": "game", "port": 0}, {"name": ""}]})",
       {R"(this game declares the port "game" twice.)", R"(the port "game" has no number, so nothing can reach it.)",
        "one of this game's ports has no name."},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
