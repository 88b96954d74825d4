#include "core/engine/hosting.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/validate/descriptor.hpp"
#include "engine/descriptor_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::game_with;
using Lines = std::vector<std::string>;

// A computer measured by hand: the plan never probes anything itself.
MachineFacts computer(std::string platform = "linux-x64") {
  return MachineFacts{.platform = std::move(platform), .cpu_cores = 8, .memory_mb = 16384, .free_disk_mb = 100000};
}

HostingPlan plan(std::string_view patch, const MachineFacts& facts = computer(),
                 std::optional<std::string_view> installed = std::nullopt, bool accepted = false,
                 std::optional<std::string_view> version = std::nullopt) {
  return plan_hosting(game_with(patch), facts, installed, accepted, version);
}

TEST(FormatSizeMb, WordsBothSizes) {
  struct Case {
    std::uint64_t needed;
    std::uint64_t present;
    SizeTexts texts;
  };
  const std::vector<Case> cases = {
      {1000, 512, {"1000 MB", "512 MB"}},
      {1023, 1024, {"1023 MB", "1 GB"}},
      {2048, 1500, {"2 GB", "1.5 GB"}},
      {3000, 2048, {"2.9 GB", "2 GB"}},
      {1030, 1024, {"1.01 GB", "1.00 GB"}},
      {1025, 1024, {"1025 MB", "1024 MB"}},
      {1024, 1024, {"1024 MB", "1024 MB"}},
      {512, 512, {"512 MB", "512 MB"}},
      {1075, 2048, {"1 GB", "2 GB"}},        // 1.0498 GB snaps to the whole number
      {1076, 2048, {"1.1 GB", "2 GB"}},      // 1.0508 GB does not
      {2304, 4096, {"2.3 GB", "4 GB"}},      // 2.25 GB: a half rounds away from zero
      {1152, 1150, {"1.13 GB", "1.12 GB"}},  // 1.125 GB and 1.123 GB read 1.1 GB
                                             // alike
      {1536, 1537, {"1536 MB", "1537 MB"}},  // 1.50 GB both, even with two
                                             // decimals
      {20000, 16384, {"19.5 GB", "16 GB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.needed << " " << c.present);
    EXPECT_EQ(format_size_mb(c.needed, c.present), c.texts);
  }
}

TEST(PlanHosting, SoundGameIsHostable) {
  HostingPlan p = plan("{}");
  EXPECT_EQ(p.blockers, Lines{});
  EXPECT_EQ(p.warnings, Lines{});
  EXPECT_FALSE(p.licence_notice.has_value());
  EXPECT_TRUE(p.hostable);
  EXPECT_FALSE(p.server_present);
}

TEST(PlanHosting, ValidationFindingsComeFirst) {
  HostingPlan p = plan(R"({"name": "", "hosts": [], "ready": {"timeoutMs": 0}})");
  EXPECT_EQ(p.blockers, (Lines{"this game's descriptor has no name to show a player.",
                               "this game's descriptor does not say which computers can host it.",
                               "this game describes how to run on linux-x64 but does not list it "
                               "as a computer it supports. One "
                               "of the two is out of date.",
                               "This game cannot be hosted on this computer. It runs on no "
                               "computer Vantrel supports."}));
  EXPECT_EQ(p.warnings, Lines{"this game does not say how long its server may take to "
                              "start; Vantrel will allow fifteen minutes."});
  EXPECT_FALSE(p.hostable);
}

TEST(PlanHosting, OtherPlatforms) {
  const std::string arm =
      R"("linux-arm64": {"runtime": {"source": "direct", "url": "https://example.com/a.zip",
      "sha256": "960e00493df97a1e03b8b94058dc1e31be452bafd2c255bdef4232e4ab4fd783"}, "launch": {"exe": "s"}})";
  HostingPlan two =
      plan(R"({"hosts": ["linux-arm64", "linux-x64"], "platforms": {)" + arm + "}}", computer("win32-x64"));
  EXPECT_EQ(two.blockers, Lines{"Alpine Quest cannot be hosted on this computer. It runs on "
                                "linux-arm64 and linux-x64."});

  HostingPlan three =
      plan(R"({"hosts": ["linux-x64", "linux-arm64", "darwin-arm64"], "platforms": {)" + arm +
               R"(, "darwin-arm64": {"launch": {"exe": "s"}, "runtime": {"source": "steamcmd", "appId": 1}}}})",
           computer("win32-x64"));
  EXPECT_EQ(three.blockers, Lines{"Alpine Quest cannot be hosted on this "
                                  "computer. It runs on linux-x64, linux-arm64 "
                                  "and darwin-arm64."});
}

TEST(PlanHosting, MemoryAgainstTheRequirement) {
  EXPECT_EQ(plan(R"({"requires": {"ramMb": 20000}})").blockers,
            Lines{"Alpine Quest needs 19.5 GB of memory and this computer has 16 GB."});
  EXPECT_EQ(plan(R"({"requires": {"ramMb": 16384}})").blockers, Lines{});
  MachineFacts unmeasured = computer();
  unmeasured.memory_mb = 0;
  EXPECT_EQ(plan(R"({"requires": {"ramMb": 20000}})", unmeasured).blockers, Lines{});
}

TEST(PlanHosting, FreeSpaceOnlyWhenTheServerIsNotThere) {
  MachineFacts small = computer();
  small.free_disk_mb = 1500;
  HostingPlan missing = plan(R"({"requires": {"diskMb": 2048}})", small);
  EXPECT_EQ(missing.blockers, Lines{"Alpine Quest needs 2 GB of free space and this drive has 1.5 GB."});
  EXPECT_FALSE(missing.server_present);

  // A direct download's build is the first twelve characters of its checksum.
  HostingPlan present = plan(R"({"requires": {"diskMb": 2048}})", small, "960e00493df9");
  EXPECT_EQ(present.blockers, Lines{});
  EXPECT_TRUE(present.server_present);

  small.free_disk_mb = 0;
  EXPECT_EQ(plan(R"({"requires": {"diskMb": 2048}})", small).blockers, Lines{});
}

TEST(PlanHosting, ServerPresentByDownloadPlan) {
  const std::string steam =
      R"({"platforms": {"linux-x64": {"runtime": {"source": "steamcmd", "appId": 2394010, "url": null, "sha256": )"
      R"(null}}}})";
  EXPECT_FALSE(plan(steam).server_present);
  EXPECT_TRUE(plan(steam, computer(), "17643051").server_present);
  const std::string tool =
      R"({"platforms": {"linux-x64": {"runtime": {"source": "tool", "url": null, "sha256": null,
      "tool": {"url": "https://example.com/dl.zip", "exe": "dl",
               "sha256": "960e00493df97a1e03b8b94058dc1e31be452bafd2c255bdef4232e4ab4fd783"},
      "args": ["{output}/game.zip"]}}}})";
  EXPECT_FALSE(plan(tool).server_present);
  EXPECT_TRUE(plan(tool, computer(), "2026.01.22").server_present);
  EXPECT_FALSE(plan("{}", computer(), "something-else").server_present);
}

TEST(PlanHosting, FewerCoresOnlyWarn) {
  HostingPlan p = plan(R"({"requires": {"cpuCores": 16}})");
  EXPECT_EQ(p.warnings, Lines{"Alpine Quest expects 16 processor cores and this computer "
                              "has 8. It will run, and it may struggle."});
  EXPECT_TRUE(p.hostable);
  MachineFacts unmeasured = computer();
  unmeasured.cpu_cores.reset();
  EXPECT_EQ(plan(R"({"requires": {"cpuCores": 16}})", unmeasured).warnings, Lines{});
}

TEST(PlanHosting, RequestedVendorVersion) {
  const std::string vendor =
      R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "version", "label": "Version"}],
      "platforms": {"linux-x64": {"runtime": {"source": "vendor", "sha256": null,
                                              "url": "https://example.com/{version}/s.zip",
                                              "versionSetting": "version"}}}})";
  EXPECT_EQ(
      plan(vendor, computer(), std::nullopt, false, "1.x").blockers,
      Lines{
          R"("1.x" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8.)"});
  EXPECT_EQ(plan(vendor, computer(), std::nullopt, false, "1.4.5").blockers, Lines{});
  // The check is only for vendor downloads.
  EXPECT_EQ(plan("{}", computer(), std::nullopt, false, "1.x").blockers, Lines{});
}

TEST(PlanHosting, TermsNobodyAccepted) {
  const std::string licensed =
      R"({"licence": {"name": "Alpine Terms", "url": "https://example.com/terms",
                                               "acceptVia": {"file": "eula.txt", "contents": "eula=true\n"}}})";
  HostingPlan refused = plan(licensed);
  const std::string notice =
      "Nobody has accepted Alpine Terms yet. Alpine "
      "Quest cannot be downloaded until somebody does.";
  EXPECT_EQ(refused.blockers, Lines{notice});
  EXPECT_EQ(refused.licence_notice, notice);
  EXPECT_FALSE(refused.hostable);

  HostingPlan accepted = plan(licensed, computer(), std::nullopt, true);
  EXPECT_EQ(accepted.blockers, Lines{});
  EXPECT_FALSE(accepted.licence_notice.has_value());
  EXPECT_TRUE(accepted.hostable);
}

TEST(PlanHosting, PublishedPortGroups) {
  EXPECT_EQ(plan(
                R"({"ports": [{"name": "game", "port": 1, "expose": true, "service": "game"},
                               {"name": "voice", "port": 2, "expose": true, "service": "game"},
                               {"name": "query", "port": 3, "expose": true, "service": ""},
                               {"name": "admin", "proto": "tcp", "port": 4}]})")
                .warnings,
            Lines{"This game exposes 2 groups of ports (game, query), and Vantrel can "
                  "publish only one group per "
                  "server today. Players will be able to reach only the first group."});
  EXPECT_EQ(plan(
                R"({"ports": [{"name": "game", "proto": "tcp", "port": 1, "expose": true, "service": "main"},
                               {"name": "voice", "port": 2, "expose": true, "service": "main"}]})")
                .warnings,
            Lines{});
  EXPECT_EQ(
      plan(
          R"({"ports": [{"name": "game", "proto": "tcp", "port": 1, "expose": true, "service": "main"},
                               {"name": "web", "proto": "tcp", "port": 2, "expose": true, "service": "main"},
                               {"name": "rcon", "proto": "tcp", "port": 3}]})")
          .warnings,
      Lines{R"(This game needs 2 TCP ports in its "main" group, and Vantrel can publish only one per group today. )"
            R"(Players will be able to reach only the first group.)"});
}

TEST(PlanHosting, DownloadThisBuildCannotDoBlocks) {
  HostingPlan p = plan(R"({"platforms": {"linux-x64": {"runtime": {"source": "torrent"}}}})");
  EXPECT_EQ(p.blockers, (Lines{"this game's linux-x64 download comes in a way this version "
                               "of Vantrel does not know about. "
                               "Updating Vantrel should fix it.",
                               "Alpine Quest is downloaded in a way this version of "
                               "Vantrel does not know about. Updating Vantrel "
                               "should fix it."}));
  EXPECT_FALSE(p.hostable);
}

TEST(PlanHosting, BlockersInStepOrder) {
  MachineFacts small{.platform = "win32-x64", .cpu_cores = 2, .memory_mb = 1024, .free_disk_mb = 512};
  HostingPlan p = plan(
      R"({"schema": 3, "requires": {"ramMb": 2048, "diskMb": 1024, "cpuCores": 4},
                           "licence": {"name": "Terms", "url": "https://example.com/t"}})",
      small);
  EXPECT_EQ(p.blockers, (Lines{"this game's descriptor is written for a newer version of Vantrel "
                               "(it says schema 3, this build "
                               "reads 0).",
                               "Alpine Quest cannot be hosted on this computer. It runs on "
                               "linux-x64.",
                               "Alpine Quest needs 2 GB of memory and this computer has 1 GB.",
                               "Alpine Quest needs 1 GB of free space and this drive has 512 MB.",
                               "Nobody has accepted Terms yet. Alpine Quest cannot be downloaded "
                               "until somebody does."}));
  EXPECT_EQ(p.warnings, Lines{"Alpine Quest expects 4 processor cores and this computer "
                              "has 2. It will run, and it may struggle."});
}

TEST(LicenceAcceptanceMessage, FilesToWrite) {
  using Files = std::vector<AcceptanceFile>;
  EXPECT_EQ(licence_acceptance_message(game_with("{}"), false), Files{});
  const std::string with_file =
      R"({"licence": {"name": "T", "url": "u", "acceptVia": {"file": "eula.txt", "contents": "eula=true\n"}}})";
  EXPECT_EQ(licence_acceptance_message(game_with(with_file), true), (Files{{"eula.txt", "eula=true\n"}}));
  EXPECT_FALSE(licence_acceptance_message(game_with(with_file), false).has_value());
  EXPECT_EQ(licence_acceptance_message(game_with(R"({"licence": {"name": "T", "url": "u"}})"), true), Files{});
}

}  // namespace
}  // namespace vantrel::core::engine
