#include "game/protocol/modpack_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::protocol {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = core::json::read_from_text<T>(text);
  return r ? std::string("read") : r.error().message;
}

core::json::Box value_of(std::string_view text) { return core::json::Box(*core::json::parse_value(text)); }

TEST(ModpackRequest, ReadsObjectAndArrayForms) {
  const ModpackRequest link_only{.modpack = "https://modrinth.com/modpack/x", .cache_dir = "/cache"};
  for (std::string_view text : {
           R"({"modpack":"https://modrinth.com/modpack/x","cacheDir":"/cache"})",
           R"(["https://modrinth.com/modpack/x","/cache"])",
           R"({"modpack":"https://modrinth.com/modpack/x","cacheDir":"/cache","geyserConfig":null,"other":[1]})",
       }) {
    auto r = core::json::read_from_text<ModpackRequest>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, link_only) << text;
  }

  auto full = core::json::read_from_text<ModpackRequest>(
      R"({"modpack":" m ","cacheDir":"/c","excludeFiles":"a,b","overridesExclusions":"*.txt","customIcon":true,)"
      R"("geyserConfig":{"path":"config/Geyser/config.yml","keys":[[["bedrock","port"],19132],[["motd"],"hi"]]}})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  ModpackRequest expected{
      .modpack = " m ",
      .cache_dir = "/c",
      .exclude_files = "a,b",
      .overrides_exclusions = "*.txt",
      .custom_icon = true,
      .geyser_config = GeyserConfig{"config/Geyser/config.yml",
                                    {{{"bedrock", "port"}, value_of("19132")}, {{"motd"}, value_of("\"hi\"")}}},
  };
  EXPECT_EQ(*full, expected);
}

TEST(ModpackRequest, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(true)", "invalid type: boolean `true`, expected struct ModpackRequest"},
      {R"({"modpack":"m"})", "missing field `cacheDir`"},
      {R"(["m"])", "invalid length 1, expected struct ModpackRequest with 6 elements"},
      {R"(["m","/c","","",false,null,7])", "invalid length 7, expected fewer elements in array"},
      {R"({"modpack":"m","cacheDir":"/c","customIcon":null})", "invalid type: null, expected a boolean"},
      {R"({"modpack":"m","cacheDir":"/c","modpack":"n"})", "duplicate field `modpack`"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":{"path":"p"}})", "missing field `keys`"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":["p"]})",
       "invalid length 1, expected struct GeyserConfig with 2 elements"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":"p"})",
       "invalid type: string \"p\", expected struct GeyserConfig"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":{"path":"p","keys":[[["a"]]]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":{"path":"p","keys":[["a",1]]}})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"modpack":"m","cacheDir":"/c","geyserConfig":{"path":"p","keys":[{"a":1}]}})",
       "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ModpackRequest>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace vantrel::game::protocol
