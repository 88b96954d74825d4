#include "core/engine/validate/platform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_cases;

TEST(ValidatePlatformRuntime, DownloadSources) {
  const std::string vendor = R"("source": "vendor", "sha256": null, "extract": null, )";
  expect_cases({
      {"direct download without checksum or address",
       R"({"platforms": {"linux-x64": {"runtime": {"sha256": null, "url": null}}}})",
       {"this game's linux-x64 download has no checksum, so Vantrel cannot "
        "tell whether what arrives is what was "
        "meant.",
        "this game's linux-x64 download has no address."},
       {}},
      {"direct download with a short checksum over http",
       R"({"platforms": {"linux-x64": {"runtime": {"sha256": "abc", "url": "http://example.com/s.zip"}}}})",
       {"this game's linux-x64 download has a checksum that is not a sha256."},
       {}},
      {"vendor download without anything it needs",
       R"({"platforms": {"linux-x64": {"runtime": {)" + vendor + R"("url": null, "sha256": "x"}}}})",
       {"this game's linux-x64 download has no address.",
        "this game's linux-x64 download comes from the vendor's site in a "
        "version a player chooses, and Vantrel can "
        "only unpack those when they are zip archives.",
        "this game's linux-x64 download comes in a version a player chooses, "
        "and the descriptor does not say which "
        "setting holds that choice."},
       {"this game's linux-x64 download comes in a version a player chooses, "
        "so the checksum it gives is not used."}},
      {"vendor download over http without a version, from an undeclared "
       "setting",
       R"({"platforms": {"linux-x64": {"runtime": {)" + vendor +
           R"("url": "http://example.com/server.zip", "extract": "zip", "versionSetting": "version"}}}})",
       {"this game's linux-x64 download address is not a secure (https) one, "
        "so Vantrel would not download from it.",
        "this game's linux-x64 download address does not say where the version "
        "goes: it needs {version} or "
        "{versionDigits}.",
        R"(this game's linux-x64 download takes its version from a setting called "version", which this game does not )"
        R"(declare.)"},
       {}},
      {"vendor version from a number setting",
       R"({"platforms": {"linux-x64": {"runtime": {)" + vendor +
           R"("url": "https://example.com/{version}/server.zip", "extract": "zip", "versionSetting": "slots"}}}})",
       {R"(this game's linux-x64 download takes its version from the setting "slots", and that setting has to be )"
        R"(text.)"},
       {}},
      {"dropping folders from what is not unpacked",
       R"({"platforms": {"linux-x64": {"runtime": {"extract": null, "stripComponents": 1}}}})",
       {"this game's linux-x64 download says to drop folders from the archive "
        "it unpacks, and it is not unpacked as "
        "an archive."},
       {}},
      {"dropping no folders",
       R"({"platforms": {"linux-x64": {"runtime": {"extract": null, "stripComponents": 0}}}})",
       {},
       {}},
  });
}

TEST(ValidatePlatformRuntime, VendorDownloader) {
  const std::string tool = R"("source": "tool", "url": null, "sha256": null, )";
  expect_cases({
      {"downloader not named",
       R"({"platforms": {"linux-x64": {"runtime": {)" + tool + R"("extract": null}}}})",
       {"this game's linux-x64 download uses the vendor's downloader but does "
        "not say which one.",
        "this game's linux-x64 download does not say how to run its "
        "downloader.",
        R"(this game's linux-x64 downloader's result has to be unpacked ("extract": "zip").)"},
       {}},
      {"downloader with every fault",
       R"({"platforms": {"linux-x64": {"runtime": {)" + tool + R"(
            "tool": {"url": "", "sha256": "x", "exe": "dl-{x}"},
            "args": ["--v={version}", "--out=here"], "versionArgs": ["{credentials}", "}"],
            "signIn": {"url": "not a host/x", "code": ""}}}}})",
       {"this game's linux-x64 downloader has no sha256, so Vantrel cannot "
        "tell whether the program it runs is the one "
        "that was meant.",
        "this game's linux-x64 downloader has no address.",
        "this game's linux-x64 downloader does not name a fixed program to "
        "run.",
        "this game's linux-x64 downloader is never told where to write the "
        "game ({output}).",
        R"("--v={version}" in this game's linux-x64 downloader arguments uses something other than {output} or )"
        R"({credentials}.)",
        R"("}" in this game's linux-x64 downloader arguments uses something other than {output} or {credentials}.)",
        R"(this game's linux-x64 downloader's sign-in marker "not a host/x" has to start with the sign-in site's host )"
        R"(name, such as accounts.example.com/activate, so Vantrel knows where a sign-in link may point.)"},
       {}},
      {"downloader program outside, marker without a host",
       R"({"platforms": {"linux-x64": {"runtime": {)" + tool + R"(
            "tool": {"url": "https://example.com/dl.zip", "sha256": ")" +
           std::string(testing::kSha256) + R"(", "exe": "../dl"},
            "args": ["--out={output}/game.zip", "--auth={credentials}"],
            "signIn": {"url": "/device", "code": ""}}}}})",
       {R"(the linux-x64 downloader's program is given as "../dl", which points outside the server's own folder.)",
        R"(this game's linux-x64 downloader's sign-in marker "/device" has to start with the sign-in site's host )"
        R"(name, such as accounts.example.com/activate, so Vantrel knows where a sign-in link may point.)"},
       {}},
      {"downloader without a sign-in marker",
       R"({"platforms": {"linux-x64": {"runtime": {)" + tool + R"(
            "tool": {"url": "https://example.com/dl.zip", "sha256": ")" +
           std::string(testing::kSha256) + R"(", "exe": "dl"},
            "args": ["--out={output}/game.zip"]}}}})",
       {},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
