#include "core/engine/validate/platform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "engine/descriptor_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::game_with;
using Lines = std::vector<std::string>;

DescriptorReport platform_findings(std::string_view patch) {
  DescriptorReport report;
  validate_platform_runtime(game_with(patch), report);
  return report;
}

struct PlatformCase {
  std::string name;
  std::string patch;
  Lines problems;
  Lines warnings;
};

void expect_cases(const std::vector<PlatformCase>& cases) {
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorReport report = platform_findings(c.patch);
    EXPECT_EQ(report.problems, c.problems);
    EXPECT_EQ(report.warnings, c.warnings);
  }
}

TEST(ValidatePlatformRuntime, LaunchRules) {
  expect_cases({
      {"sound game", "{}", {}, {}},
      {"host Java together with a program, without requires.java",
       R"({"platforms": {"linux-x64": {"launch": {"program": "java"}}}})",
       {"this game's linux-x64 launch names both a program in its download and "
        "one the host supplies; it has to be "
        "one or the other.",
        "this game runs Java on linux-x64 but does not say which Java it needs "
        "(requires.java)."},
       {}},
      {"host Java as asked",
       R"({"requires": {"java": {"major": 21}}, "platforms": {"linux-x64": {"launch": {"program": "java", "exe": )"
       R"(""}}}})",
       {},
       {}},
      {"host program this build does not know",
       R"({"platforms": {"linux-x64": {"launch": {"program": "dotnet", "exe": ""}}}})",
       {"this game's linux-x64 launch asks for a program this version of "
        "Vantrel cannot supply. Updating Vantrel "
        "should fix it."},
       {}},
      {"nothing to run",
       R"({"platforms": {"linux-x64": {"launch": {"exe": ""}}}})",
       {"this game does not say what to run on linux-x64."},
       {}},
      {"program named by a setting",
       R"({"platforms": {"linux-x64": {"launch": {"exe": "server-{setting:slots}"}}}})",
       {"this game's linux-x64 descriptor builds the name of the program to "
        "run out of a setting, which Vantrel does "
        "not allow."},
       {}},
      {"program and working folder outside",
       R"({"platforms": {"linux-x64": {"launch": {"exe": "/opt/server", "cwd": "../x", "cwdBase": "runtime"}}}})",
       {R"(the program to run on linux-x64 is given as "/opt/server", and it has to be inside the server's own )"
        R"(folder.)",
        R"(the working directory on linux-x64 is given as "../x", which points outside the server's own folder.)"},
       {}},
      {"working folder cut short by a NUL",
       R"({"platforms": {"linux-x64": {"launch": {"cwd": "..\u0000"}}}})",
       {"the working directory on linux-x64 holds a control character, which no file name may contain."},
       {}},
      {"launch texts judged as this computer's own",
       R"({"platforms": {"linux-x64": {"launch": {
            "args": ["{host}", "{port:nope}", "--pw={secret:rcon}", "{runtimeDir}/x", "{extension:a}"],
            "env": {"B": "{setting:nope}", "A": "{bindAddress}"}}}}})",
       {R"("{host}" uses the address players connect to, which is known only to Vantrel's servers and not to this )"
        R"(computer.)",
        R"("{port:nope}" uses a port called "nope" that this game does not declare.)",
        R"("{setting:nope}" uses a setting called "nope" that this game does not declare.)"},
       {}},
  });
}

TEST(ValidatePlatformRuntime, FlagInFrontOfAnUnsetSetting) {
  const std::string settings =
      R"("settings": [{"key": "serverPort", "type": "int", "label": "Port"}, {"key": "y", "label": "Y"}, {"key": )"
      R"("port", "label": "P"}], )";
  auto with_args = [&](std::string_view args) {
    return "{" + settings + R"("platforms": {"linux-x64": {"launch": {"args": )" + std::string(args) + "}}}}";
  };
  expect_cases({
      {"flag that does not name the setting",
       with_args(R"(["-port", "{setting:serverPort}"])"),
       {},
       {R"(on linux-x64 this game runs "-port" in front of "{setting:serverPort}", so when that setting is not set )"
        R"(Vantrel leaves out both of them. If "-port" is a flag in its own right rather than the one "serverPort" )"
        R"(belongs to, give "serverPort" its own flag or a default so it is never unset.)"}},
      {"flag that names the setting", with_args(R"(["--server-port", "{setting:serverPort}"])"), {}, {}},
      {"short flag",
       with_args(R"(["-p", "{setting:port}"])"),
       {},
       {R"(on linux-x64 this game runs "-p" in front of "{setting:port}", so when that setting is not set Vantrel )"
        R"(leaves out both of them. If "-p" is a flag in its own right rather than the one "port" belongs to, give )"
        R"("port" its own flag or a default so it is never unset.)"}},
      {"not a setting", with_args(R"(["-x", "{port:game}"])"), {}, {}},
      {"not one whole placeholder", with_args(R"(["-x", "a{setting:y}"])"), {}, {}},
      {"templated flag", with_args(R"(["-{setting:y}", "{setting:y}"])"), {}, {}},
      {"plus flag",
       with_args(R"(["+map", "{setting:y}"])"),
       {},
       {R"(on linux-x64 this game runs "+map" in front of "{setting:y}", so when that setting is not set Vantrel )"
        R"(leaves out both of them. If "+map" is a flag in its own right rather than the one "y" belongs to, give "y" )"
        R"(its own flag or a default so it is never unset.)"}},
  });
}

TEST(ValidatePlatformRuntime, JavaRequirement) {
  expect_cases({
      {"Java 7, never run",
       R"({"requires": {"java": {"major": 7}}})",
       {"Java 7 is not a version Vantrel can supply; this game has to ask for "
        "Java 8 to 99.",
        "this game asks the host for Java but never runs it (launch.program)."},
       {}},
      {"Java 100 run",
       R"({"requires": {"java": {"major": 100}}, "platforms": {"linux-x64": {"launch": {"program": "java", "exe": )"
       R"(""}}}})",
       {"Java 100 is not a version Vantrel can supply; this game has to ask "
        "for Java 8 to 99."},
       {}},
  });
}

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

TEST(ValidatePlatformRuntime, PlatformsInKeyOrder) {
  DescriptorReport report = platform_findings(
      R"({"hosts": ["windows-arm64", "linux-x64", "linux-arm64"],
      "platforms": {"windows-arm64": {"launch": {"exe": ""}, "runtime": {"source": "steamcmd", "appId": 1}},
                    "linux-x64": {"launch": {"exe": ""}},
                    "linux-arm64": {"runtime": {"source": "steamcmd", "appId": 1}}}})");
  EXPECT_EQ(report.problems, (Lines{"this game does not say what to run on linux-arm64.",
                                    "this game does not say what to run on linux-x64.",
                                    "this game does not say what to run on windows-arm64."}));
}

TEST(CheckPlayerVisibleText, EachPlaceholderByWhoSeesIt) {
  const NameSet settings = {"slots"};
  const NameSet ports = {"game"};
  struct Case {
    std::string text;
    std::string own;    // the sentence for launch text, empty when allowed
    std::string shown;  // the sentence for text players see, empty when allowed
  };
  const std::vector<Case> cases = {
      {"{setting:nope}", R"("{setting:nope}" uses a setting called "nope" that this game does not declare.)",
       R"("{setting:nope}" uses a setting called "nope" that this game does not declare.)"},
      {"{setting:slots}", "", R"("{setting:slots}" is shown to players and cannot depend on a setting.)"},
      {"x{port:nope}", R"("x{port:nope}" uses a port called "nope" that this game does not declare.)",
       R"("x{port:nope}" uses a port called "nope" that this game does not declare.)"},
      {"{port:game}", "", ""},
      {"{secret:rcon}", "",
       R"(this game's join address contains its "rcon" password, which would publish it to everyone who can see the )"
       R"(server.)"},
      {"{extension:token}", "",
       R"("{extension:token}" is shown to players and cannot contain "token" from this game's extension.)"},
      {"{serverName} in {serverDir}", "", ""},
      {"{runtimeDir}", "", R"("{runtimeDir}" is shown to players and cannot contain a local runtime directory.)"},
      {"{bindAddress}", "",
       R"("{bindAddress}" is shown to players and cannot contain the address the server binds on this computer.)"},
      {"{host}",
       R"("{host}" uses the address players connect to, which is known only to Vantrel's servers and not to this )"
       R"(computer.)",
       ""},
      {"{bad}",
       R"(this game's descriptor uses "{bad}" in "{bad}", which is not a placeholder Vantrel knows. The file is part )"
       R"(of the app, so this is a bug in Vantrel rather than something you can fix.)",
       R"(this game's descriptor uses "{bad}" in "{bad}", which is not a placeholder Vantrel knows. The file is part )"
       R"(of the app, so this is a bug in Vantrel rather than something you can fix.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lines own;
    check_player_visible_text(c.text, false, settings, ports, own);
    EXPECT_EQ(own, c.own.empty() ? Lines{} : Lines{c.own});
    Lines shown;
    check_player_visible_text(c.text, true, settings, ports, shown);
    EXPECT_EQ(shown, c.shown.empty() ? Lines{} : Lines{c.shown});
  }
}

TEST(CheckPlayerVisibleText, OneSentencePerPlaceholderInOrder) {
  Lines problems;
  check_player_visible_text("{host}:{port:a}/{setting:b}", true, {}, {}, problems);
  EXPECT_EQ(problems,
            (Lines{R"("{host}:{port:a}/{setting:b}" uses a port called "a" that this game does not declare.)",
                   R"("{host}:{port:a}/{setting:b}" uses a setting called "b" that this game does not declare.)"}));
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

TEST(LowercaseLettersDigits, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(lowercase_letters_digits("--server-Port2"), "serverport2");
  EXPECT_EQ(lowercase_letters_digits("Größe_9"), "gre9");
  EXPECT_EQ(lowercase_letters_digits("-+/"), "");
}

}  // namespace
}  // namespace vantrel::core::engine
