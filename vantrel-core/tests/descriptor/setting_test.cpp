#include "core/descriptor/setting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::compact;
using testing::read_as;

using testing::parsed;

// Signed 64-bit bounds, free-valued default and choices, and which keys take null.
TEST(Setting, ReadsItsParticularShapes) {
  const testing::ReadCase<Setting> cases[] = {
      {"{}", "",
       [](const Setting& s) {
         return s.key.empty() && s.type == SettingType::string && s.default_.is_null() && !s.min && !s.max &&
                s.options.empty() && !s.create_only && !s.secret;
       }},
      {R"({"type": "int", "min": null, "max": 64})", "",
       [](const Setting& s) { return s.type == SettingType::int_ && !s.min && s.max == 64; }},
      {R"({"min": -9223372036854775808, "max": 9223372036854775807})", "",
       [](const Setting& s) { return s.min == INT64_MIN && s.max == INT64_MAX; }},
      {R"({"max": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"min": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"min": "1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"group": null, "optionsFrom": null, "default": null})", "",
       [](const Setting& s) { return !s.group && !s.options_from && s.default_.is_null(); }},
      {R"({"key": null})", "invalid type: null, expected a string"},
      {R"({"label": null})", "invalid type: null, expected a string"},
      {R"({"type": null})", "invalid type: null, expected string or map"},
      {R"({"options": null})", "invalid type: null, expected a sequence"},
      {R"({"optionLabels": null})", "invalid type: null, expected a map"},
      {R"({"showWhen": null})", "invalid type: null, expected a map"},
      {R"({"showWhen": {"mode": "pvp"}})", R"(invalid type: string "pvp", expected a sequence)"},
      {R"({"createOnly": null})", "invalid type: null, expected a boolean"},
      {R"({"secret": null})", "invalid type: null, expected a boolean"},
      {R"({"type": "Int"})", "unknown variant `Int`, expected one of `string`, `int`, `bool`"},
      {R"({"type": {"bool": null}})", "", [](const Setting& s) { return s.type == SettingType::bool_; }},
      // Choices and the default keep the kind they were written with.
      {R"({"options": ["a", 1, 1.0, {"x": [null]}], "default": 1.0})", "",
       [](const Setting& s) {
         return s.options.size() == 4 && s.options[1] == json::Box(parsed("1")) &&
                s.options[2] == json::Box(parsed("1.0")) && !(s.options[1] == s.options[2]) &&
                s.options[3] == json::Box(parsed(R"({"x":[null]})")) && s.default_ == json::Box(parsed("1.0"));
       }},
      {R"(["slots", "int", "Slots", 8])", "",
       [](const Setting& s) {
         return s.key == "slots" && s.type == SettingType::int_ && s.label == "Slots" &&
                s.default_ == json::Box(parsed("8")) && !s.min && s.options.empty();
       }},
      {R"(["k", "string", "", null, null, null, [], {}, false, {}, null, false, null])", "",
       [](const Setting& s) { return s.key == "k" && !s.options_from; }},
      {R"(["k", "string", "", null, null, null, [], {}, false, {}, null, false, null, 1])",
       "invalid length 14, expected fewer elements in array"},
  };
  testing::expect_read_cases<Setting>(cases);
  EXPECT_EQ(testing::take(deserialize_setting_type(parsed(R"("bool")"))), SettingType::bool_);
  EXPECT_EQ(deserialize_setting(parsed("3")).error().message, "invalid type: integer `3`, expected struct Setting");
}

}  // namespace
}  // namespace vantrel::core::descriptor
