#include "core/engine/extensions/extension_spec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::extensions {
namespace {

TEST(ExtensionByName, ExactNamesOnly) {
  const ExtensionSpec* hytale = extension_by_name("hytale");
  ASSERT_NE(hytale, nullptr);
  EXPECT_EQ(hytale->name, "hytale");
  const ExtensionSpec* palworld = extension_by_name("palworld");
  ASSERT_NE(palworld, nullptr);
  EXPECT_EQ(palworld->name, "palworld");
  for (std::string_view unknown : {"Hytale", "PALWORLD", "palworld ", "", "minecraft"}) {
    EXPECT_EQ(extension_by_name(unknown), nullptr) << unknown;
  }
}

TEST(ExtensionByName, TheTwoRecords) {
  const ExtensionSpec& hytale = *extension_by_name("hytale");
  ASSERT_EQ(hytale.outputs.size(), 3u);
  EXPECT_EQ(hytale.outputs[0].name, "sessionToken");
  EXPECT_TRUE(hytale.outputs[0].secret);
  EXPECT_EQ(hytale.outputs[1].name, "identityToken");
  EXPECT_TRUE(hytale.outputs[1].secret);
  EXPECT_EQ(hytale.outputs[2].name, "ownerUuid");
  EXPECT_FALSE(hytale.outputs[2].secret);
  EXPECT_FALSE(hytale.stops_server);
  EXPECT_FALSE(hytale.answers_ready);
  EXPECT_FALSE(hytale.lists_players);
  EXPECT_FALSE(hytale.hides_line("[LOG] REST accessed endpoint /v1/api/players"));
  EXPECT_EQ(hytale.local_access(json::Value::object()), LocalAccess{});

  const ExtensionSpec& palworld = *extension_by_name("palworld");
  EXPECT_TRUE(palworld.outputs.empty());
  EXPECT_TRUE(palworld.stops_server);
  EXPECT_TRUE(palworld.answers_ready);
  EXPECT_TRUE(palworld.lists_players);
  EXPECT_TRUE(palworld.vendor_hosts(json::Value::object()).empty());
  EXPECT_TRUE(palworld.hides_line("[LOG] REST accessed endpoint /v1/api/players"));
  EXPECT_EQ(palworld.local_access(json::Value::object()), (LocalAccess{{"rest"}, {"admin"}}));
  EXPECT_EQ(palworld.settings_schema()["type"], "object");
}

}  // namespace
}  // namespace vantrel::core::extensions
