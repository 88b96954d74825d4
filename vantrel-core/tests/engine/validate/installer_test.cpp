#include "core/engine/validate/installer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_cases;
using testing::Lines;

// A Java server that installs itself and passes every rule, changed by merge patches of
// its `bootstrap` and of its `runtime`.
std::string installer_with(std::string_view bootstrap_patch, std::string_view runtime_patch = "{}") {
  json::Value game = *json::parse_value(R"({
    "requires": {"java": {"major": 21}},
    "platforms": {"linux-x64": {
      "launch": {"program": "java", "exe": ""},
      "runtime": {
        "source": "bootstrap", "url": null, "sha256": null, "extract": null,
        "signIn": {"url": "accounts.example.com/device", "code": "Code:"},
        "bootstrap": {
          "metadataUrl": "https://maven.example.com/installer/maven-metadata.xml",
          "artifactUrl": "https://maven.example.com/installer/{version}/installer-{version}.jar",
          "args": ["--no-gui"], "ready": "Ready", "signInCommand": "login", "expires": "Expires in ",
          "signedIn": "Signed in", "downloadCommand": "download",
          "produces": ["Server/app.jar", "Server/lib"], "keep": [], "discard": ["cache"],
          "seed": {"installer.properties": "channel=release\n"}}}}}})");
  json::Value& runtime = game["platforms"]["linux-x64"]["runtime"];
  runtime["bootstrap"].merge_patch(*json::parse_value(bootstrap_patch));
  runtime.merge_patch(*json::parse_value(runtime_patch));
  return json::write_compact(game);
}

TEST(ValidatePlatformRuntime, Installer) {
  const std::string seed4096(4096, 'a');
  expect_cases({
      {"sound installer", installer_with("{}"), {}, {}},
      {"installer without Java or description",
       R"({"platforms": {"linux-x64": {"runtime": {"source": "bootstrap"}}}})",
       {"this game's linux-x64 server installs itself on Java, and the game "
        "does not say which Java it needs "
        "(requires.java).",
        "this game's linux-x64 server installs itself, and the descriptor does "
        "not say how (runtime.bootstrap)."},
       {}},
      {"addresses",
       installer_with(
           R"({"metadataUrl": "https://maven.example.com/{version}.xml",
                          "artifactUrl": "http://other.example.com/{versionDigits}.jar"})"),
       {"this game's linux-x64 installer version list (metadataUrl) has to be "
        "a fixed secure (https) address.",
        "this game's linux-x64 installer address (artifactUrl) is not a secure "
        "(https) one.",
        "this game's linux-x64 installer address (artifactUrl) uses "
        "{versionDigits}, and an installer's address may "
        "only use {version}.",
        "this game's linux-x64 installer and its version list are on different "
        "sites; both come from the vendor's "
        "one repository."},
       {}},
      {"same site apart from letter case",
       installer_with(R"({"metadataUrl": "https://Maven.Example.com/m.xml", "artifactUrl": )"
                      R"("https://maven.example.COM/{version}/i.jar"})"),
       {},
       {}},
      {"only one address with a scheme",
       installer_with(R"({"metadataUrl": "maven.example.com/m.xml"})"),
       {"this game's linux-x64 installer version list (metadataUrl) has to be "
        "a fixed secure (https) address.",
        "this game's linux-x64 installer and its version list are on different "
        "sites; both come from the vendor's "
        "one repository."},
       {}},
      {"artifact address without a version",
       installer_with(R"({"artifactUrl": "https://maven.example.com/installer.jar"})"),
       {"this game's linux-x64 installer address (artifactUrl) does not say "
        "where the version goes: it needs "
        "{version} or {versionDigits}."},
       {}},
      {"commands, markers and arguments",
       installer_with(
           R"({"signInCommand": "  ", "downloadCommand": "get {version}", "signedIn": " ",
                          "ready": "Ready\n", "expires": "in\u0085", "args": ["--dir={x}", "ok", "a\tb"]})"),
       {"this game's linux-x64 installer sign-in command has to be one fixed "
        "line of text.",
        "this game's linux-x64 installer download command has to be one fixed "
        "line of text.",
        "this game's linux-x64 installer does not say how it reports a sign-in "
        "that worked (signedIn).",
        "a console marker of this game's linux-x64 installer contains a "
        "control character.",
        "a console marker of this game's linux-x64 installer contains a "
        "control character.",
        R"("--dir={x}" in this game's linux-x64 installer arguments is templated or contains a control character; its )"
        R"(arguments are fixed.)",
        "\"a\tb\" in this game's linux-x64 installer arguments is templated or "
        "contains a control character; its "
        "arguments are fixed."},
       {}},
      {"nothing produced",
       installer_with(R"({"produces": []})"),
       {"this game's linux-x64 installer does not say which files a finished "
        "install leaves (produces)."},
       {}},
      {"unsafe and own paths in the lists",
       installer_with(
           R"({"produces": ["Server/app.jar", ".Vendor-Hashes.json/x"], 
                "keep": ["Server", "../up", ".vendor-hashes.json"],
                          "discard": ["a/"], "seed": {".vantrel-build": "x"}})"),
       {R"(".Vendor-Hashes.json/x" in this game's linux-x64 installer produces list is a file Vantrel keeps for )"
        R"(itself.)",
        R"("../up" in this game's linux-x64 installer keep list is not a fixed relative path inside the runtime.)",
        R"(".vendor-hashes.json" in this game's linux-x64 installer keep list is a file Vantrel keeps for itself.)",
        R"("a/" in this game's linux-x64 installer discard list is not a fixed relative path inside the runtime.)",
        R"(this game's linux-x64 installer seeds ".vantrel-build", a file Vantrel keeps for itself.)"},
       {}},
      {"a produced file discarded, another not kept",
       installer_with(R"({"produces": ["Server/app.jar", "Data/db", "README"], "keep": ["Server", "Data"], "discard": )"
                      R"(["server"]})"),
       {R"(this game's linux-x64 installer both needs "Server/app.jar" and discards it.)",
        R"(this game's linux-x64 installer produces "README" and does not keep it, so the runtime would not have it.)"},
       {}},
      {"seed files",
       installer_with(std::string(
                          R"({"produces": ["Server"], "seed": {"Server/app.jar": "a{1}", "a/../b": "x {y",
                          "max.txt": ")") +
                      seed4096 + R"(", "over.txt": ")" + seed4096 + R"(a",
                          "zero.txt": "\u0000", "nel.txt": "\u0085", "lines.txt": "a\tb\r\nc"}})"),
       {R"(this game's linux-x64 installer seeds "Server/app.jar", which is a file the install itself has to produce.)",
        R"("a/../b" in this game's linux-x64 installer seed files is not a fixed relative path inside the install.)",
        R"(this game's linux-x64 installer seed file "a/../b" has to be short fixed text (at most 4096 characters, no )"
        R"(placeholders or control characters).)",
        R"(this game's linux-x64 installer seed file "nel.txt" has to be short fixed text (at most 4096 characters, )"
        R"(no placeholders or control characters).)",
        R"(this game's linux-x64 installer seed file "over.txt" has to be short fixed text (at most 4096 characters, )"
        R"(no placeholders or control characters).)",
        R"(this game's linux-x64 installer seed file "zero.txt" has to be short fixed text (at most 4096 characters, )"
        R"(no placeholders or control characters).)"},
       {}},
      {"installer without a sign-in marker",
       installer_with("{}", R"({"signIn": null})"),
       {"this game's linux-x64 installer has to say how it shows its sign-in "
        "link (signIn.url, starting with the "
        "sign-in site's host name, such as accounts.example.com/activate), so "
        "Vantrel knows where a sign-in link may "
        "point."},
       {}},
      {"installer sign-in marker without a host",
       installer_with("{}", R"({"signIn": {"url": "", "code": ""}})"),
       {"this game's linux-x64 installer has to say how it shows its sign-in "
        "link (signIn.url, starting with the "
        "sign-in site's host name, such as accounts.example.com/activate), so "
        "Vantrel knows where a sign-in link may "
        "point."},
       {}},
  });
}

TEST(IsOwnRuntimeFile, FirstPartAfterLowerCasing) {
  EXPECT_TRUE(is_own_runtime_file(".vendor-hashes.json"));
  EXPECT_TRUE(is_own_runtime_file(".Vendor-Hashes.json/x"));
  EXPECT_TRUE(is_own_runtime_file(".VANTREL-BUILD\\x"));
  EXPECT_TRUE(is_own_runtime_file(".installer.part"));
  EXPECT_TRUE(is_own_runtime_file(".bootstrap-hashes.json"));
  EXPECT_TRUE(is_own_runtime_file(".vantrel-bootstrap"));
  EXPECT_FALSE(is_own_runtime_file("sub/.vantrel-build"));
  EXPECT_FALSE(is_own_runtime_file(".vantrel-build2"));
  EXPECT_FALSE(is_own_runtime_file(""));
}

TEST(InstallerKeepList, KeepOrTopLevelProducts) {
  descriptor::Bootstrap b;
  b.produces = {"Server/app.jar", "Server/lib", "data.db", "/abs", "Data/x"};
  EXPECT_EQ(installer_keep_list(b), (Lines{"Server", "data.db", "Data"}));
  b.keep = {"only"};
  EXPECT_EQ(installer_keep_list(b), (Lines{"only"}));
}

}  // namespace
}  // namespace vantrel::core::engine
