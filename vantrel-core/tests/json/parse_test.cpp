#include "core/json/parse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::json {
namespace {

TEST(JsonParse, Smoke) {
  auto v = parse_value(R"({"a": [1, -2, 3.5, -0], "b": "x"})");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(write_compact(*v), R"({"a":[1,-2,3.5,-0.0],"b":"x"})");
}

}  // namespace
}  // namespace vantrel::core::json
