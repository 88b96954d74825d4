#include "core/minecraft/processor_data.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(ProcessorData, ClientValueOfAnEntry) {
  auto pair = client_data_value("MAPPINGS", *json::parse_value(R"({"client":"[a:b:c]","server":"[a:b:s]"})"));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "MAPPINGS");
  EXPECT_EQ(pair->second, "[a:b:c]");
  EXPECT_EQ(client_data_value("K", *json::parse_value(R"({"client":""})"))->second, "");
  for (const char* value : {R"("client")", R"({"server":"x"})", R"({"client":5})", R"({"client":null})", "[]"}) {
    EXPECT_FALSE(client_data_value("K", *json::parse_value(value)).has_value()) << value;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
