#include "game/minecraft/client/client_assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;
namespace host = test::vendor_host;
using core::json::Value;

mc::VersionInfo version_with(const Value& members) {
  Value document = {{"id", "1.20.1"}, {"type", "release"}};
  for (const auto& [key, value] : members.items()) document[key] = value;
  auto version = mc::version_info_from_value(document);
  EXPECT_TRUE(version.has_value());
  return *version;
}

class ClientAssets : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir base;
  std::vector<std::string> hashes;  // ascending

  // Publishes `count` objects and an index naming each of them (one of them twice, under
  // another name) and gives the version's "assetIndex".
  Value publish_assets(std::size_t count, std::chrono::milliseconds delay = {}) {
    Value objects = Value::object();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string bytes = fmt::format("asset {} {}", i, std::string(i * 37 % 500, 'x'));
      const std::string hash = test::sha1_hex(bytes);
      hashes.push_back(hash);
      objects[fmt::format("minecraft/sounds/{}.ogg", i)] = {{"hash", hash}, {"size", bytes.size()}};
      vendors.http().route(fmt::format("/{}/{}", hash.substr(0, 2), hash), [bytes, delay](const test::FixtureRequest&) {
        test::FixtureReply reply = test::FixtureReply::text(200, bytes);
        reply.delay = delay;
        return reply;
      });
    }
    objects["minecraft/sounds/again.ogg"] = objects["minecraft/sounds/0.ogg"];
    std::sort(hashes.begin(), hashes.end());
    const std::string index = core::json::write_compact(Value{{"objects", objects}});
    const std::string url = vendors.serve_json(host::mojang_meta, "/v1/packages/index/5.json", index);
    return {{"id", "5"}, {"sha1", test::sha1_hex(index)}, {"size", index.size()}, {"url", url}};
  }

  std::size_t object_requests() {
    std::size_t count = 0;
    for (const auto& request : vendors.http().requests()) count += request.path.size() == 44 ? 1 : 0;
    return count;
  }

  fs::path object_file(const std::string& hash) const { return base / "assets/objects" / hash.substr(0, 2) / hash; }
};

TEST_F(ClientAssets, FetchesEveryMissingObjectOnceUnderItsHash) {
  // Answers take a moment, as over a real network, so the first report sees none done.
  const mc::VersionInfo version = version_with({{"assetIndex", publish_assets(50, std::chrono::milliseconds(250))}});
  std::expected<void, std::string> placed;
  const std::string err =
      test::capture_stderr([&] { placed = install_client_assets(base.path(), version, standard_error_progress()); });
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_TRUE(err.starts_with("Downloading 50 game assets...\nDownloading game assets (0/50)...\n")) << err;
  EXPECT_TRUE(err.ends_with("Downloading game assets (50/50)...\n")) << err;
  EXPECT_EQ(object_requests(), 50u);
  for (const std::string& hash : hashes) EXPECT_EQ(test::sha1_hex(test::read_file(object_file(hash))), hash);
  EXPECT_TRUE(fs::exists(base / "assets/indexes/5.json"));

  // Present objects are not fetched again: only the three removed ones are.
  for (int i : {0, 17, 49}) fs::remove(object_file(hashes[static_cast<std::size_t>(i)]));
  const std::string again =
      test::capture_stderr([&] { placed = install_client_assets(base.path(), version, standard_error_progress()); });
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_TRUE(again.starts_with("Downloading 3 game assets...\nDownloading game assets (")) << again;
  EXPECT_TRUE(again.ends_with("Downloading game assets (3/3)...\n")) << again;
  EXPECT_EQ(object_requests(), 53u);
  EXPECT_EQ(vendors.requests_to("/v1/packages/index/5.json"), 1u);

  // Everything present: one progress object, no line, no request.
  set_install_progress_enabled(true);
  ::testing::internal::CaptureStdout();
  const std::string none =
      test::capture_stderr([&] { placed = install_client_assets(base.path(), version, standard_error_progress()); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"progress\":{\"complete\":0,\"stage\":\"assets\",\"total\":0}}\n");
  set_install_progress_enabled(false);
  EXPECT_EQ(none, "");
  EXPECT_EQ(object_requests(), 53u);
}

TEST_F(ClientAssets, AnIndexOnDiskIsUsedWhenItParses) {
  Value asset_index = publish_assets(2);
  const mc::VersionInfo version = version_with({{"assetIndex", asset_index}});
  fs::create_directories(base / "assets/indexes");

  // Another index than the published one, whose digest differs: still used as it is.
  test::write_file(base / "assets/indexes/5.json",
                   core::json::write_compact(Value{{"objects", {{"only", {{"hash", hashes[1]}}}}}}));
  ASSERT_TRUE(install_client_assets(base.path(), version, [](std::string_view) {}).has_value());
  EXPECT_EQ(vendors.requests_to("/v1/packages/index/5.json"), 0u);
  EXPECT_TRUE(fs::exists(object_file(hashes[1])));
  EXPECT_FALSE(fs::exists(object_file(hashes[0])));

  // One that does not parse is fetched again.
  test::write_file(base / "assets/indexes/5.json", "{\"objects\":");
  ASSERT_TRUE(install_client_assets(base.path(), version, [](std::string_view) {}).has_value());
  EXPECT_EQ(vendors.requests_to("/v1/packages/index/5.json"), 1u);
  EXPECT_TRUE(fs::exists(object_file(hashes[0])));
}

TEST_F(ClientAssets, TheFirstFailureEndsTheStepWithItsOwnText) {
  // Every object is slow but the greatest hash, which the workers take first and which is
  // missing: the others are in flight when it fails and are cancelled.
  const mc::VersionInfo version = version_with({{"assetIndex", publish_assets(50, std::chrono::milliseconds(300))}});
  const std::string missing = hashes.back();
  vendors.http().route(fmt::format("/{}/{}", missing.substr(0, 2), missing),
                       [](const test::FixtureRequest&) { return test::FixtureReply::text(404, "gone"); });
  std::expected<void, std::string> placed;
  (void)test::capture_stderr([&] { placed = install_client_assets(base.path(), version, [](std::string_view) {}); });
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), fmt::format("resources.download.minecraft.test:{} does not have a "
                                        "file this needs (HTTP 404).",
                                        vendors.http().port()));
}

TEST_F(ClientAssets, RefusesIndexesAndNamesThatCannotBeUsed) {
  struct Case {
    std::string label;
    Value members;
    std::string error;
  };
  const std::string not_hex(40, 'g');
  const std::string index = core::json::write_compact(
      Value{{"objects", {{"a", {{"hash", not_hex}}}, {"b", {{"hash", "ab"}}}, {"c", {{"hash", ""}}}, {"d", 5}}}});
  const std::string url = vendors.serve_json(host::mojang_meta, "/v1/packages/index/odd.json", index);
  const std::vector<Case> cases{
      {"no index", Value::object(), "The version names no assets."},
      {"index without id", {{"assetIndex", {{"url", url}}}}, "The asset index has no id."},
      {"index with an empty id", {{"assetIndex", {{"id", ""}, {"url", url}}}}, "The asset index has no id."},
      {"index not an object", {{"assetIndex", "5"}}, "The asset index has no id."},
      {"id leaving the folder",
       {{"assetIndex", {{"id", "../../x"}, {"url", url}}}},
       "The game's version file names its asset index oddly."},
      {"id with a colon",
       {{"assetIndex", {{"id", "c:d"}, {"url", url}}}},
       "The game's version file names its asset index oddly."},
      {"index without address",
       {{"assetIndex", {{"id", "nowhere"}}}},
       (base / "assets/indexes/nowhere.json").string() + " has no address to download from."},
      // The short and empty hashes are passed over; the long one is no hash.
      {"a name that is no hash",
       {{"assetIndex", {{"id", "odd"}, {"url", url}}}},
       "The game's asset index names an object that is not a hash."},
  };
  for (const Case& c : cases) {
    std::expected<void, std::string> placed;
    (void)test::capture_stderr(
        [&] { placed = install_client_assets(base.path(), version_with(c.members), [](std::string_view) {}); });
    ASSERT_FALSE(placed.has_value()) << c.label;
    EXPECT_EQ(placed.error(), c.error) << c.label;
  }
  EXPECT_FALSE(fs::exists(base / "x.json"));
}

TEST_F(ClientAssets, AnIndexThatIsNoJsonAfterItsDownloadIsNamed) {
  const std::string url = vendors.serve_json(host::mojang_meta, "/v1/packages/index/broken.json", "{\"objects\"");
  auto placed = install_client_assets(base.path(), version_with({{"assetIndex", {{"id", "broken"}, {"url", url}}}}),
                                      [](std::string_view) {});
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().starts_with("The asset index could not be read: ")) << placed.error();
}

TEST_F(ClientAssets, AnIndexPastItsCapIsRefusedByName) {
  const std::string index = "{\"objects\": {}" + std::string(32 * 1024 * 1024 - 14, ' ') + "}";
  const std::string url = vendors.serve_json(host::mojang_meta, "/v1/packages/index/huge.json", index);
  auto placed = install_client_assets(base.path(), version_with({{"assetIndex", {{"id", "huge"}, {"url", url}}}}),
                                      [](std::string_view) {});
  EXPECT_EQ(placed, std::unexpected(std::string("The asset index huge.json is larger than Vantrel can read (32 MB).")));
}

TEST_F(ClientAssets, TheLogConfigurationGoesUnderItsOwnName) {
  const std::string url = vendors.serve(host::mojang_meta, "/v1/objects/client-1.12.xml", "<Configuration/>");
  auto logging = [&](const std::string& id) {
    return Value{{"logging",
                  {{"client",
                    {{"argument", "-Dlog4j.configurationFile=${path}"},
                     {"file", {{"id", id}, {"sha1", test::sha1_hex("<Configuration/>")}, {"url", url}}}}}}}};
  };
  ASSERT_TRUE(install_log_config(base.path(), version_with(logging("client-1.12.xml"))).has_value());
  EXPECT_EQ(test::read_file(base / "log-configs/client-1.12.xml"), "<Configuration/>");
  // Present: not fetched again.
  ASSERT_TRUE(install_log_config(base.path(), version_with(logging("client-1.12.xml"))).has_value());
  EXPECT_EQ(vendors.requests_to("/v1/objects/client-1.12.xml"), 1u);

  for (const std::string& odd : std::vector<std::string>{"..", ".", "a/b", "c:d", "e\\f", std::string("g\0h", 3)}) {
    auto placed = install_log_config(base.path(), version_with(logging(odd)));
    ASSERT_FALSE(placed.has_value()) << odd;
    EXPECT_EQ(placed.error(), "The game's version file names its log settings oddly.");
  }
  // Nothing named: nothing to do.
  EXPECT_TRUE(install_log_config(base.path(), version_with(Value::object())).has_value());
  EXPECT_TRUE(install_log_config(base.path(), version_with({{"logging", {{"client", {{"file", 5}}}}}})).has_value());
  EXPECT_EQ(vendors.http().requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
