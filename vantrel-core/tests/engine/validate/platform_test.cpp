#include "core/engine/validate/platform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_cases;
using testing::Lines;
using testing::platform_findings;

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

TEST(LowercaseLettersDigits, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(lowercase_letters_digits("--server-Port2"), "serverport2");
  EXPECT_EQ(lowercase_letters_digits("Größe_9"), "gre9");
  EXPECT_EQ(lowercase_letters_digits("-+/"), "");
}

}  // namespace
}  // namespace vantrel::core::engine
