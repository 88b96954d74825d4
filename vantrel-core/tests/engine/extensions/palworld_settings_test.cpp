#include "core/engine/extensions/palworld_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::extensions {
namespace {

using Lines = std::vector<std::string>;

json::Value parsed(std::string_view text) { return *json::parse_value(text); }

struct Findings {
  Lines problems;
  Lines warnings;
};

descriptor::GameDescriptor stopping_through_it(std::uint64_t grace_ms = 0) {
  descriptor::GameDescriptor d;
  d.stop.via = descriptor::StopVia::extension;
  d.stop.grace_ms = grace_ms;
  return d;
}

Findings validate(std::string_view config, const descriptor::GameDescriptor& d = stopping_through_it()) {
  Findings f;
  palworld_validate_settings(parsed(config), d, f.problems, f.warnings);
  return f;
}

TEST(PalworldSettings, DefaultsForAbsentOrOtherKinds) {
  EXPECT_EQ(read_palworld_settings(parsed("{}")), PalworldSettings{});
  EXPECT_EQ(read_palworld_settings(parsed("null")), PalworldSettings{});
  PalworldSettings read = read_palworld_settings(
      parsed(R"({"restPort": "api", "adminSecret": 5, "shutdownMessage": "Bye", "shutdownWait": 10})"));
  EXPECT_EQ(read, (PalworldSettings{"api", "admin", "Bye", 10}));
  for (std::string_view wait : {"-1", "2.5", "\"3\"", "null"}) {
    EXPECT_EQ(
        read_palworld_settings(parsed(std::string(R"({"shutdownWait": )") + std::string(wait) + "}")).shutdown_wait, 1u)
        << wait;
  }
  json::Value built = json::Value::object();
  built["shutdownWait"] = 7;  // a signed integer when built in code
  EXPECT_EQ(read_palworld_settings(built).shutdown_wait, 7u);
}

TEST(PalworldValidateSettings, EmptyConfigStoppingThroughItPasses) {
  Findings f = validate("{}");
  EXPECT_EQ(f.problems, Lines{});
  EXPECT_EQ(f.warnings, Lines{});
}

TEST(PalworldValidateSettings, Problems) {
  Findings f = validate(R"({"restPort": 8212, "adminSecret": "a b", "shutdownMessage": ["x"], "shutdownWait": -1})");
  EXPECT_EQ(
      f.problems,
      (Lines{R"(the Palworld extension's "restPort" has to be text.)",
             R"(the Palworld extension's "shutdownMessage" has to be text.)",
             R"(the Palworld extension's "adminSecret" has to be a name alone, and "a b" is not.)",
             R"(the Palworld extension's "shutdownWait" has to be a whole number of seconds from 0 to 300, and -1 is )"
             R"(not.)"}));
  EXPECT_EQ(
      validate(R"({"shutdownWait": 2.5})").problems,
      Lines{R"(the Palworld extension's "shutdownWait" has to be a whole number of seconds from 0 to 300, and 2.5 is )"
            R"(not.)"});
  EXPECT_EQ(
      validate(R"({"shutdownWait": "abc"})").problems,
      Lines{
          R"(the Palworld extension's "shutdownWait" has to be a whole number of seconds from 0 to 300, and "abc" is )"
          R"(not.)"});
  EXPECT_EQ(validate(R"({"restPort": "rest_port-2", "shutdownWait": 0})").problems, Lines{});
  EXPECT_EQ(validate(R"({"restPort": ""})").problems,
            Lines{R"(the Palworld extension's "restPort" has to be a name alone, and "" is not.)"});
  EXPECT_EQ(validate(R"({"restPort": ")" + std::string(65, 'a') + R"("})").problems.size(), 1u);
  EXPECT_EQ(validate(R"({"restPort": ")" + std::string(64, 'a') + R"("})").problems, Lines{});
}

TEST(PalworldValidateSettings, NameQuotedWithEscapes) {
  EXPECT_EQ(
      validate(R"({"restPort": "a\t\"b'\\\n\r\u0000\u00a0\u200b\u0007é"})").problems,
      Lines{R"(the Palworld extension's "restPort" has to be a name alone, and "a\t\"b\'\\\n\r\0\u{a0}\u{200b}\u{7}é" )"
            R"(is not.)"});
}

TEST(PalworldValidateSettings, ShutdownMessageIsOneShortLine) {
  const std::string limit(200, 'x');
  EXPECT_EQ(validate(R"({"shutdownMessage": ")" + limit + R"("})").problems, Lines{});
  const Lines too_long = {
      R"(the Palworld extension's "shutdownMessage" has to be one line of at most 200 characters.)"};
  EXPECT_EQ(validate(R"({"shutdownMessage": ")" + limit + R"(x"})").problems, too_long);
  EXPECT_EQ(validate(R"({"shutdownMessage": "Bye\nnow"})").problems, too_long);
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_EQ(validate(R"({"shutdownMessage": ")" + accents + R"("})").problems, Lines{});
}

TEST(PalworldValidateSettings, StopWarnings) {
  EXPECT_EQ(validate("{}", descriptor::GameDescriptor{}).warnings,
            Lines{R"(this game names the Palworld extension, whose main job is its stop, and does not stop through it )"
                  R"((stop.via "extension").)"});
  EXPECT_EQ(validate(R"({"shutdownWait": 300})").warnings,
            Lines{"the Palworld extension asks the server to wait 300 s before it "
                  "exits, which is no shorter than the "
                  "stop's grace of 30000 ms, so the stop will reach the terminate."});
  EXPECT_EQ(validate(R"({"shutdownWait": 29})").warnings, Lines{});
  EXPECT_EQ(validate(R"({"shutdownWait": 30})").warnings.size(), 1u);
  EXPECT_EQ(validate(R"({"shutdownWait": 2})", stopping_through_it(2000)).warnings,
            Lines{"the Palworld extension asks the server to wait 2 s before it "
                  "exits, which is no shorter than the "
                  "stop's grace of 2000 ms, so the stop will reach the terminate."});
  // An invalid wait reads as 1 second.
  EXPECT_EQ(validate(R"({"shutdownWait": -5})", stopping_through_it(1000)).warnings.size(), 1u);
  EXPECT_EQ(validate(R"({"shutdownWait": 18446744073709551615})").warnings.size(), 1u);
}

TEST(PalworldHidesLine, OnlyThePlayerPoll) {
  EXPECT_TRUE(palworld_hides_line("[2025-01-01 10:00:00] [LOG] REST accessed endpoint /v1/api/players"));
  EXPECT_TRUE(palworld_hides_line("[LOG] REST accessed endpoint   /v1/api/players extra"));
  EXPECT_FALSE(palworld_hides_line("[2025-01-01 10:00:00] [LOG] REST accessed endpoint /v1/api/info"));
  EXPECT_FALSE(palworld_hides_line("REST accessed endpoint /v1/api/players"));
  EXPECT_FALSE(palworld_hides_line("[LOG] REST accessed endpoint /v1/api/players2"));
}

TEST(PalworldLocalAccess, PortAndSecretNames) {
  EXPECT_EQ(palworld_local_access(parsed("{}")), (LocalAccess{{"rest"}, {"admin"}}));
  EXPECT_EQ(palworld_local_access(parsed(R"({"restPort": "api", "adminSecret": "pw"})")),
            (LocalAccess{{"api"}, {"pw"}}));
  EXPECT_EQ(palworld_local_access(parsed(R"({"restPort": 1, "adminSecret": null})")),
            (LocalAccess{{"rest"}, {"admin"}}));
}

TEST(PalworldSettingsSchema, DescribesTheSettings) {
  json::Value schema = palworld_settings_schema();
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["shutdownWait"]["maximum"], 300);
  EXPECT_EQ(schema["properties"]["shutdownMessage"]["maxLength"], 200);
  EXPECT_EQ(schema["properties"]["restPort"]["default"], "rest");
  EXPECT_EQ(schema["properties"]["adminSecret"]["default"], "admin");
}

}  // namespace
}  // namespace vantrel::core::extensions
