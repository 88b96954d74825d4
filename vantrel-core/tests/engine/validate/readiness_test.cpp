#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateReadiness, GoldenCases) {
  expect_golden({
      // Readiness.
      {"no ready marker, no time limit",
       R"({"ready": {"marker": "", "timeoutMs": 0}})",
       {"this game's descriptor does not say what its server prints when "
        "it has finished starting, so Vantrel would "
        "never know it was up."},
       {"this game does not say how long its server may take to start; "
        "Vantrel will allow fifteen minutes."}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
