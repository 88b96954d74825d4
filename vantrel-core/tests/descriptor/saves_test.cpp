#include "core/descriptor/saves.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::descriptor {
namespace {

TEST(SaveMount, IsAppendedAsCompactJsonWithRuntimeFirst) {
  std::string buffer = "[";
  serialize_save_mount(Mount{"Saved", "saves"}, buffer);
  EXPECT_EQ(buffer, R"([{"runtime":"Saved","server":"saves"})");
  EXPECT_EQ(buffer.size(), 37u);  // 36 bytes appended

  buffer.clear();
  serialize_save_mount(Mount{"a\"b\\c", "tab\there\x01 é/x"}, buffer);
  EXPECT_EQ(buffer, "{\"runtime\":\"a\\\"b\\\\c\",\"server\":\"tab\\there\\u0001 é/x\"}");
  auto back = json::parse_value(buffer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("server").get<std::string>(), "tab\there\x01 é/x");
}

}  // namespace
}  // namespace vantrel::core::descriptor
