#include "core/engine/fetch.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::engine {
namespace {

using descriptor::ExtractKind;
using descriptor::GameDescriptor;
using descriptor::Runtime;
using descriptor::RuntimeSource;
using Kind = DownloadPlanError::Kind;

const std::string kSha = "960e00493df97a1e03b8b94058dc1e31be452bafd2c255bdef4232e4ab4fd783";
const std::string kAppBug =
    " The file is part of the app, so this is a bug in Vantrel rather than something you can fix.";

GameDescriptor with_runtime(Runtime runtime, std::string platform = "linux-x64", std::string name = "Alpine Quest") {
  GameDescriptor d;
  d.id = "alpine";
  d.name = std::move(name);
  d.platforms[platform].runtime = std::move(runtime);
  return d;
}

Runtime direct() {
  Runtime r;
  r.url = "https://example.com/server.zip";
  r.sha256 = kSha;
  return r;
}

Runtime vendor() {
  Runtime r;
  r.source = RuntimeSource::vendor;
  r.url = "https://example.com/{version}/server-{versionDigits}.zip";
  r.size = 1234;
  r.strip_components = 1;
  return r;
}

Runtime steam() {
  Runtime r;
  r.source = RuntimeSource::steamcmd;
  r.app_id = 2394010;
  r.build_id = "17643051";
  return r;
}

Runtime tool() {
  Runtime r;
  r.source = RuntimeSource::tool;
  r.tool = descriptor::Tool{"https://example.com/dl.zip", kSha, ExtractKind::zip, "downloader"};
  r.args = {"-download-path", "{output}/game.zip"};
  r.version_args = {"-print-version"};
  r.sign_in = descriptor::SignIn{"accounts.example.com/device", "Code:"};
  return r;
}

Runtime bootstrap() {
  Runtime r;
  r.source = RuntimeSource::bootstrap;
  r.bootstrap = descriptor::Bootstrap{};
  r.bootstrap->artifact_url = "https://example.com/{version}/installer.jar";
  r.bootstrap->signed_in = "Signed in";
  return r;
}

DownloadPlan installed_plan(std::string folder, std::string build) {
  return DownloadPlan{DownloadPlan::Installed{std::move(folder), std::move(build)}};
}

std::expected<DownloadPlan, DownloadPlanError> plan(const GameDescriptor& d, std::optional<std::string_view> version,
                                                    std::optional<std::string_view> installed,
                                                    std::string_view platform = "linux-x64") {
  return plan_download(d, platform, "/srv/rt", version, installed);
}

TEST(JoinFolder, SeparatorFollowsTheFolder) {
  EXPECT_EQ(join_folder("C:\\Games\\", "mygame"), "C:\\Games\\mygame");
  EXPECT_EQ(join_folder("/srv/rt//", "mygame"), "/srv/rt/mygame");
  EXPECT_EQ(join_folder("", "mygame"), "/mygame");
  EXPECT_EQ(join_folder("C:/Games\\x/", "a"), "C:/Games\\x\\a");
  EXPECT_EQ(vendor_hashes_path("D:\\rt\\alpine"), "D:\\rt\\alpine\\.vendor-hashes.json");
}

TEST(PlanDownload, Direct) {
  Runtime r = direct();
  auto planned = plan(with_runtime(r), std::nullopt, std::nullopt);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(*planned, (DownloadPlan{DownloadPlan::Direct{
                          .size = std::nullopt,
                          .folder = "/srv/rt/alpine",
                          .url = "https://example.com/server.zip",
                          .sha256 = kSha,
                          .strip_components = 0,
                          .extract = ExtractKind::none,
                      }}));

  EXPECT_EQ(*plan(with_runtime(r), std::nullopt, "960e00493df9"), installed_plan("/srv/rt/alpine", "960e00493df9"));
  EXPECT_TRUE(std::holds_alternative<DownloadPlan::Direct>(plan(with_runtime(r), std::nullopt, "960e00493df")->value));

  // An empty address is carried as written; validation judges it.
  r.url = "";
  r.size = 5;
  r.extract = ExtractKind::zip;
  r.strip_components = 2;
  auto carried = std::get<DownloadPlan::Direct>(plan(with_runtime(r), std::nullopt, std::nullopt)->value);
  EXPECT_EQ(carried.url, "");
  EXPECT_EQ(carried.size, 5u);
  EXPECT_EQ(carried.extract, ExtractKind::zip);
  EXPECT_EQ(carried.strip_components, 2u);
}

TEST(PlanDownload, Vendor) {
  auto planned = plan(with_runtime(vendor()), "1.4.5.8", std::nullopt);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  EXPECT_EQ(*planned, (DownloadPlan{DownloadPlan::Vendor{
                          .size = 1234,
                          .folder = "/srv/rt/alpine/1.4.5.8",
                          .url = "https://example.com/1.4.5.8/server-1458.zip",
                          .version = "1.4.5.8",
                          .hashes_file = "/srv/rt/alpine/.vendor-hashes.json",
                          .strip_components = 1,
                      }}));

  EXPECT_EQ(*plan(with_runtime(vendor()), "1.4.5.8", "v1.4.5.8"), installed_plan("/srv/rt/alpine/1.4.5.8", "v1.4.5.8"));
  EXPECT_TRUE(std::holds_alternative<DownloadPlan::Vendor>(plan(with_runtime(vendor()), "1.4.5.8", "1.4.5.8")->value));

  auto windows = plan_download(with_runtime(vendor()), "linux-x64", "C:\\rt", "2.0", std::nullopt);
  auto windows_plan = std::get<DownloadPlan::Vendor>(windows->value);
  EXPECT_EQ(windows_plan.folder, "C:\\rt\\alpine\\2.0");
  EXPECT_EQ(windows_plan.hashes_file, "C:\\rt\\alpine\\.vendor-hashes.json");
}

TEST(PlanDownload, Steam) {
  struct Case {
    std::string platform;
    std::optional<std::string> installed;
    std::optional<std::string> platform_type;
    bool nothing_installed;
  };
  const Case cases[] = {
      {"linux-x64", std::nullopt, "linux", true},    {"win32-x64", "1", "windows", false},
      {"darwin-arm64", std::nullopt, "macos", true}, {"freebsd-x64", std::nullopt, std::nullopt, true},
      {"linux", std::nullopt, "linux", true},
  };
  for (const auto& c : cases) {
    auto planned = plan(with_runtime(steam(), c.platform), std::nullopt, c.installed, c.platform);
    ASSERT_TRUE(planned.has_value()) << c.platform;
    EXPECT_EQ(*planned, (DownloadPlan{DownloadPlan::Steam{
                            .folder = "/srv/rt/alpine",
                            .build_id = "17643051",
                            .platform_type = c.platform_type,
                            .app_id = 2394010,
                            .nothing_installed = c.nothing_installed,
                        }}))
        << c.platform;
  }
  EXPECT_EQ(*plan(with_runtime(steam()), std::nullopt, "17643051"), installed_plan("/srv/rt/alpine", "17643051"));

  Runtime unpinned = steam();
  unpinned.build_id.reset();
  EXPECT_TRUE(
      std::holds_alternative<DownloadPlan::Steam>(plan(with_runtime(unpinned), std::nullopt, "17643051")->value));
}

TEST(PlanDownload, Tool) {
  auto planned = plan(with_runtime(tool()), "ignored", "2026.01");
  ASSERT_TRUE(planned.has_value());
  auto p = std::get<DownloadPlan::Tool>(planned->value);
  EXPECT_EQ(p.folder, "/srv/rt/alpine");
  EXPECT_EQ(p.tool, tool().tool);
  EXPECT_EQ(p.args, tool().args);
  EXPECT_EQ(p.version_args, tool().version_args);
  EXPECT_EQ(p.sign_in, tool().sign_in);
  EXPECT_EQ(p.installed, "2026.01");
  EXPECT_EQ(std::get<DownloadPlan::Tool>(plan(with_runtime(tool()), std::nullopt, std::nullopt)->value).installed,
            std::nullopt);
}

TEST(PlanDownload, Bootstrap) {
  auto planned = plan(with_runtime(bootstrap()), "2026.01.22-6f8bdbdc4", "2026.01.21");
  ASSERT_TRUE(planned.has_value());
  auto p = std::get<DownloadPlan::Bootstrap>(planned->value);
  EXPECT_EQ(p.folder, "/srv/rt/alpine");
  EXPECT_EQ(p.hashes_file, "/srv/rt/alpine/.bootstrap-hashes.json");
  EXPECT_EQ(p.version, "2026.01.22-6f8bdbdc4");
  EXPECT_EQ(p.installed, "2026.01.21");
  EXPECT_EQ(p.installer, *bootstrap().bootstrap);
  EXPECT_EQ(p.sign_in, std::nullopt);

  EXPECT_EQ(*plan(with_runtime(bootstrap()), "2026.01.21", "2026.01.21"),
            installed_plan("/srv/rt/alpine", "2026.01.21"));

  // Without a version an installed build is never taken as current.
  auto unversioned =
      std::get<DownloadPlan::Bootstrap>(plan(with_runtime(bootstrap()), std::nullopt, "2026.01.21")->value);
  EXPECT_EQ(unversioned.version, std::nullopt);
  EXPECT_EQ(unversioned.installed, "2026.01.21");
}

TEST(PlanDownload, Refusals) {
  auto missing = [&](std::string_view what, std::string_view name = "Alpine Quest") {
    return std::string(name) + "'s descriptor does not give " + std::string(what) + ", so Vantrel cannot download it." +
           kAppBug;
  };
  Runtime no_url = direct();
  no_url.url.reset();
  Runtime no_sha = direct();
  no_sha.sha256.reset();
  Runtime no_app = steam();
  no_app.app_id.reset();
  Runtime vendor_no_url = vendor();
  vendor_no_url.url.reset();
  Runtime no_tool = tool();
  no_tool.tool.reset();
  Runtime no_args = tool();
  no_args.args.clear();
  Runtime no_installer = bootstrap();
  no_installer.bootstrap.reset();
  Runtime other;
  other.source = RuntimeSource::other;
  Runtime http = vendor();
  http.url = "http://example.com/{version}.zip";
  Runtime bad_template = vendor();
  bad_template.url = "https://example.com/{ver}.zip";

  struct Case {
    std::string name;
    GameDescriptor descriptor;
    std::optional<std::string> version;
    std::string platform;
    DownloadPlanError error;
  };
  const Case cases[] = {
      {"no platform",
       with_runtime(direct()),
       std::nullopt,
       "win32-x64",
       {Kind::unsupported, "Alpine Quest cannot be hosted on this computer."}},
      {"no platform, no name",
       with_runtime(direct(), "linux-x64", ""),
       std::nullopt,
       "win32-x64",
       {Kind::unsupported, "This game cannot be hosted on this computer."}},
      {"direct without address",
       with_runtime(no_url),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("a download address")}},
      {"direct without checksum",
       with_runtime(no_sha, "linux-x64", ""),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("a checksum for its download", "This game")}},
      {"steam without app",
       with_runtime(no_app),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("a Steam application id")}},
      {"vendor without address",
       with_runtime(vendor_no_url),
       "1.0",
       "linux-x64",
       {Kind::descriptor, missing("a download address")}},
      {"vendor without version",
       with_runtime(vendor()),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor,
        "Alpine Quest is downloaded in the version a player chooses, and Vantrel was not told which version to use. "
        "This is a bug in Vantrel rather than something you can fix."}},
      {"vendor with a bad version",
       with_runtime(vendor()),
       "1..2",
       "linux-x64",
       {Kind::descriptor,
        "\"1..2\" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8."}},
      {"vendor with a bad template",
       with_runtime(bad_template),
       "1.0",
       "linux-x64",
       {Kind::descriptor,
        "this game's download address uses {ver}, and the only placeholders it may use are {version} and "
        "{versionDigits}." +
            kAppBug}},
      {"vendor over http",
       with_runtime(http),
       "1.0",
       "linux-x64",
       {Kind::descriptor,
        "this game's download address is not a secure (https) one, so Vantrel will not download from it."}},
      {"tool without downloader",
       with_runtime(no_tool),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("the downloader to use")}},
      {"tool without arguments",
       with_runtime(no_args),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("how to run its downloader")}},
      {"bootstrap without installer",
       with_runtime(no_installer),
       std::nullopt,
       "linux-x64",
       {Kind::descriptor, missing("how to install its server")}},
      {"bootstrap with a bad version",
       with_runtime(bootstrap()),
       "-1",
       "linux-x64",
       {Kind::descriptor,
        "\"-1\" is not a version Vantrel can download: a version is letters, numbers, dots and dashes, such as "
        "2026.01.22-6f8bdbdc4."}},
      {"unknown source",
       with_runtime(other),
       std::nullopt,
       "linux-x64",
       {Kind::unsupported,
        "Alpine Quest is downloaded in a way this version of Vantrel does not know about. Updating Vantrel should fix "
        "it."}},
  };
  for (const auto& c : cases) {
    auto planned = plan(c.descriptor, c.version, std::nullopt, c.platform);
    ASSERT_FALSE(planned.has_value()) << c.name;
    EXPECT_EQ(planned.error(), c.error) << c.name << ": " << planned.error().message;
  }
}

TEST(RuntimeDirectory, VersionedOnlyForVendorDownloads) {
  const GameDescriptor vendored = with_runtime(vendor());
  EXPECT_EQ(runtime_directory(vendored, "linux-x64", "/srv/rt/", "1.2"), "/srv/rt/alpine/1.2");
  EXPECT_EQ(runtime_directory(vendored, "linux-x64", "C:\\rt", "1.2"), "C:\\rt\\alpine\\1.2");
  EXPECT_EQ(runtime_directory(vendored, "linux-x64", "/srv/rt", "r1").error(),
            "\"r1\" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8.");
  EXPECT_EQ(runtime_directory(vendored, "linux-x64", "/srv/rt", std::nullopt).error(),
            "Alpine Quest is downloaded in the version a player chooses, and Vantrel was not told which version to "
            "use. This is a bug in Vantrel rather than something you can fix.");
  EXPECT_EQ(runtime_directory(vendored, "win32-x64", "/srv/rt", std::nullopt), "/srv/rt/alpine");
  EXPECT_EQ(runtime_directory(with_runtime(steam()), "linux-x64", "/srv/rt", "r1"), "/srv/rt/alpine");
}

}  // namespace
}  // namespace vantrel::core::engine
