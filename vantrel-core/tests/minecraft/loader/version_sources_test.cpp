#include "core/minecraft/loader/version_sources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Shaped like Mojang's launcher metadata: newest first, each entry with its document.
const json::Value kManifest = parse(R"({
  "latest": {"release": "1.21.1", "snapshot": "24w33a"},
  "versions": [
    {"id": "24w33a", "type": "snapshot", "url": "https://meta.example/24w33a.json"},
    {"id": "1.21.1", "type": "release", "url": "https://meta.example/1.21.1.json"},
    {"id": "1.20.1", "type": "release", "url": "https://meta.example/1.20.1.json"}
  ]})");

TEST(ManifestVersionEntry, ResolvesRequestsAgainstTheListedVersions) {
  struct Case {
    std::optional<std::string> requested;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, "1.21.1"},
      {"", "1.21.1"},
      {"   ", "1.21.1"},
      {" LATEST ", "1.21.1"},
      {"latest", "1.21.1"},
      {" 1.20.1 ", "1.20.1"},
      {"\u00a01.20.1\n", "1.20.1"},
      {"9.9", std::unexpected("Minecraft 9.9 is not in the version manifest")},
      // Only exact ids match.
      {"1.20", std::unexpected("Minecraft 1.20 is not in the version manifest")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_version_entry(kManifest, c.requested), c.expected) << c.requested.value_or("<none>");
  }
}

TEST(ManifestVersionEntry, ReportsWhatTheManifestLacks) {
  struct Case {
    const char* manifest;
    std::optional<std::string> requested;
    const char* message;
  };
  const Case cases[] = {
      {R"({"latest":{"release":"1.21.1"},"versions":[{"id":"1.20.1"}]})", std::nullopt,
       "Minecraft 1.21.1 is not in the version manifest"},
      {R"({"versions":[{"id":"1.21.1"}]})", std::nullopt, "the version manifest names no latest release"},
      {R"({"latest":{"release":121},"versions":[]})", "latest", "the version manifest names no latest release"},
      {R"({"latest":[],"versions":[]})", std::nullopt, "the version manifest names no latest release"},
      {R"([1,2])", std::nullopt, "the version manifest names no latest release"},
      {R"({"latest":{"release":"1.21.1"}})", std::nullopt, "the version manifest has no versions"},
      {R"({"latest":{"release":"1.21.1"},"versions":{}})", std::nullopt, "the version manifest has no versions"},
      {R"([])", "1.20.1", "the version manifest has no versions"},
      // Entries that are no objects or have no string id are passed over.
      {R"({"versions":[7,{"id":1},{"url":"x"}]})", "1", "Minecraft 1 is not in the version manifest"},
      {R"({"versions":[]})", "1.20.1", "Minecraft 1.20.1 is not in the version manifest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_version_entry(parse(c.manifest), c.requested), std::unexpected(std::string(c.message)))
        << c.manifest;
  }
}

TEST(ManifestVersionUrl, TakesTheFirstEntryWithTheIdOnly) {
  EXPECT_EQ(manifest_version_url(kManifest, "1.20.1"), "https://meta.example/1.20.1.json");
  const json::Value twice = parse(R"({"versions":[
      {"id":"1.20.1"},
      {"id":"1.20.1","url":"https://meta.example/second.json"}]})");
  EXPECT_EQ(manifest_version_url(twice, "1.20.1"),
            std::unexpected(std::string("Minecraft 1.20.1 has no metadata URL")));
  const json::Value second_first = parse(R"({"versions":[
      {"id":"1.20.1","url":"https://meta.example/first.json"},
      {"id":"1.20.1","url":"https://meta.example/second.json"}]})");
  EXPECT_EQ(manifest_version_url(second_first, "1.20.1"), "https://meta.example/first.json");
  EXPECT_EQ(manifest_version_url(kManifest, "9.9"), std::unexpected(std::string("Minecraft 9.9 has no metadata URL")));
  EXPECT_EQ(manifest_version_url(parse(R"({"versions":[{"id":"1.20.1","url":5}]})"), "1.20.1"),
            std::unexpected(std::string("Minecraft 1.20.1 has no metadata URL")));
  EXPECT_EQ(manifest_version_url(parse("{}"), "1.20.1"),
            std::unexpected(std::string("the version manifest has no versions")));
}

TEST(VersionServerDownload, ReadsTheServerJarAndItsJavaMajor) {
  const json::Value version = parse(R"({
    "id": "1.21.1",
    "javaVersion": {"component": "java-runtime-delta", "majorVersion": 21},
    "downloads": {
      "client": {"url": "https://piston.example/client.jar", "sha1": "aa", "size": 1},
      "server": {"url": "https://piston.example/server.jar",
                 "sha1": "59353fb40c36d304f2035d51e7d6e6baa98dc05c", "size": 51627615}
    }})");
  auto download = version_server_download(version, "1.21.1");
  ASSERT_TRUE(download.has_value()) << download.error();
  EXPECT_EQ(*download, (ServerJarDownload{51627615, "https://piston.example/server.jar", "vanilla", "1.21.1",
                                          Sha1{"59353fb40c36d304f2035d51e7d6e6baa98dc05c"}, 21}));
}

TEST(VersionServerDownload, ForgivesOddJavaMajorsSizesAndChecksums) {
  struct Case {
    const char* java_version;  // the "javaVersion" member, or nothing
    const char* server_extra;  // members added to the server object
    std::uint16_t java_major;
    std::optional<std::uint64_t> size;
    std::optional<ExpectedChecksum> checksum;
  };
  const Case cases[] = {
      {nullptr, R"(,"size":10,"sha1":"abc")", 21, 10, Sha1{"abc"}},
      {R"("javaVersion":{"majorVersion":17.0},)", "", 21, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":-8},)", "", 21, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":"17"},)", "", 21, std::nullopt, std::nullopt},
      {R"("javaVersion":17,)", "", 21, std::nullopt, std::nullopt},
      {R"("javaVersion":{},)", "", 21, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":65553},)", "", 17, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":8},)", R"(,"size":-1)", 8, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":17},)", R"(,"size":1.5,"sha1":7)", 17, std::nullopt, std::nullopt},
      {R"("javaVersion":{"majorVersion":17},)", R"(,"size":18446744073709551615)", 17, UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{") + (c.java_version ? c.java_version : "") +
                             R"("downloads":{"server":{"url":"https://x/s.jar")" + c.server_extra + "}}}";
    auto download = version_server_download(parse(text), "1.18");
    ASSERT_TRUE(download.has_value()) << text;
    EXPECT_EQ(download->java_major, c.java_major) << text;
    EXPECT_EQ(download->size, c.size) << text;
    EXPECT_EQ(download->checksum, c.checksum) << text;
  }
}

TEST(VersionServerDownload, NamesTheVersionWhenTheServerJarIsMissing) {
  const std::string no_download = "Minecraft 1.2.5 publishes no server download";
  const std::string no_url = "Minecraft 1.2.5 has no server jar URL";
  const std::pair<const char*, const std::string*> cases[] = {
      {"{}", &no_download},
      {"[]", &no_download},
      {R"({"downloads":{"client":{}}})", &no_download},
      {R"({"downloads":{"server":"x"}})", &no_download},
      {R"({"downloads":{"server":{"sha1":"ab"}}})", &no_url},
      {R"({"downloads":{"server":{"url":null}}})", &no_url},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(version_server_download(parse(text), "1.2.5"), std::unexpected(*message)) << text;
  }
}

// A build object of PaperMC's builds answer.
std::string paper_build(const std::string& id, const std::string& channel, const std::string& name = "") {
  return R"({"id":)" + id + R"(,"channel":")" + channel + R"(","downloads":{"server:default":{"name":"paper-1.21.1-)" +
         name + R"(.jar","url":"https://fill.example/)" + (name.empty() ? id : name) +
         R"(.jar","checksums":{"sha256":"d)" + id + R"("},"size":)" + id + "}}}";
}

TEST(PaperBuildDownload, TakesTheNewestStableBuildElseTheNewestBuild) {
  struct Case {
    std::string builds;
    std::string url;
  };
  const Case cases[] = {
      {"[" + paper_build("5", "STABLE") + "," + paper_build("7", "default") + "]", "https://fill.example/5.jar"},
      {"[" + paper_build("5", "beta") + "," + paper_build("7", "default") + "]", "https://fill.example/7.jar"},
      {"[" + paper_build("7", "beta") + "," + paper_build("5", "default") + "]", "https://fill.example/7.jar"},
      // Equal ids: the later entry wins, among stable builds and in the fallback alike.
      {"[" + paper_build("5", "stable", "a") + "," + paper_build("5", "Stable", "b") + "]",
       "https://fill.example/b.jar"},
      {"[" + paper_build("5", "x", "a") + "," + paper_build("5", "y", "b") + "]", "https://fill.example/b.jar"},
      // Stable builds before the first stable one do not exist; later ones compete.
      {"[" + paper_build("9", "alpha") + "," + paper_build("3", "stable") + "," + paper_build("4", "stable") + "]",
       "https://fill.example/4.jar"},
      {"[" + paper_build("3", "stable") + ",5," + paper_build("2", "stable") + "]", "https://fill.example/3.jar"},
      // A build without an integer id ranks lowest.
      {R"([{"id":"12","channel":"stable","downloads":{"server:default":{"url":"https://fill.example/text.jar"}}},)" +
           paper_build("1", "stable") + "]",
       "https://fill.example/1.jar"},
  };
  for (const Case& c : cases) {
    auto download = paper_build_download(parse(c.builds), "1.21.1", 21);
    ASSERT_TRUE(download.has_value()) << c.builds;
    EXPECT_EQ(download->url, c.url) << c.builds;
  }
}

TEST(PaperBuildDownload, CarriesTheChecksumSizeAndTheJavaMajorPassedIn) {
  auto download = paper_build_download(parse("[" + paper_build("130", "STABLE") + "]"), "1.21.1", 17);
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(*download, (ServerJarDownload{130, "https://fill.example/130.jar", "paper", "1.21.1", Sha256{"d130"}, 17}));

  auto bare = paper_build_download(
      parse(R"([{"id":4,"channel":"STABLE","downloads":{"server:default":{"url":"https://f/4.jar","size":-4}}}])"),
      "1.21.1", 21);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->checksum, std::nullopt);
  EXPECT_EQ(bare->size, std::nullopt);
}

TEST(PaperBuildDownload, NamesTheChosenBuildWhenItCannotBeDownloaded) {
  struct Case {
    const char* builds;
    const char* message;
  };
  const Case cases[] = {
      {R"([{"id":5,"channel":"STABLE"},{"id":7,"channel":"default","downloads":{"server:default":{"url":"u"}}}])",
       "Paper build 5 publishes no server download"},
      {R"([{"id":5,"channel":"stable","downloads":{"server":{"url":"u"}}}])",
       "Paper build 5 publishes no server download"},
      {R"([{"id":5,"channel":"stable","downloads":{"server:default":{"name":"x"}}}])",
       "Paper build 5 has no download URL"},
      {R"([{"channel":"stable","downloads":{"server:default":{}}}])",
       "Paper build -9223372036854775808 has no download URL"},
      {R"([{"id":1.0,"channel":"stable","downloads":{"server:default":{}}}])",
       "Paper build -9223372036854775808 has no download URL"},
      {R"([{"id":9223372036854775808,"channel":"stable","downloads":{"server:default":{}}}])",
       "Paper build -9223372036854775808 has no download URL"},
      {R"([{"id":-3,"channel":"stable","downloads":{"server:default":{}}}])", "Paper build -3 has no download URL"},
      {R"(["x"])", "Paper build -9223372036854775808 publishes no server download"},
      {"[]", "Paper has no build for Minecraft 1.21.1 yet."},
      {"{}", "the Paper builds response is not a list"},
      {"null", "the Paper builds response is not a list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paper_build_download(parse(c.builds), "1.21.1", 21), std::unexpected(std::string(c.message))) << c.builds;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
