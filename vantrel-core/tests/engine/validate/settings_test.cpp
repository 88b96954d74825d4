#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::kAppBug;

TEST(ValidateSettings, GoldenCases) {
  expect_golden({
      // Settings.
      {"setting without a key is judged no further",
       R"({"settings": [{"key": "", "min": 10, "max": 5, "options": [1]}], "platforms": {"linux-x64": {"launch": )"
       R"({"args": []}}}})",
       {"one of this game's settings has no key."},
       {}},
      {"setting declared twice, without a label",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "slots", "type": "int"}]})",
       {R"(this game declares the setting "slots" more than once.)"},
       {R"(the setting "slots" has no label, so a player will see its key.)"}},
      {"text setting with impossible bounds",
       R"({"settings": [{"key": "slots", "label": "Slots", "min": 10, "max": 5}]})",
       {R"(the setting "slots" allows 10 at the least and 5 at the most, which is impossible.)"},
       {R"(the setting "slots" is not a number, so its smallest and largest values are ignored.)"}},
      {"whole-number setting with number choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "options": [1, 2, "3"]}]})",
       {R"(the setting "slots" offers a fixed set of choices, which only a text setting can do. Declare it as text )"
        R"(and write its choices as text.)",
        R"(the setting "slots" offers 1 as one of its choices, and every choice has to be text.)"},
       {}},
      {"number default outside both bounds",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 70, "min": 1, "max": 64}]})",
       {R"(the setting "slots" defaults to 70, which is outside the 1 to 64 it allows.)"},
       {}},
      {"number default above the only bound",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 70, "min": null, "max": 64}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be 64 or less; you asked for )"
        R"(70.)" +
        kAppBug},
       {}},
      {"number default below the only bound",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 0, "min": 1, "max": null}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be 1 or more; you asked for )"
        R"(0.)" +
        kAppBug},
       {}},
      {"fractional default of a whole-number setting",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 8.0}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be a whole number; you gave )"
        R"("8.0".)" +
        kAppBug},
       {}},
      {"yes-or-no setting with an unreadable default",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "pvp", "type": "bool", "label": )"
       R"("PvP", "default": "maybe"}]})",
       {R"(the setting "pvp" has a default that every start would refuse: PvP is a yes-or-no setting; you gave )"
        R"("maybe".)" +
        kAppBug},
       {}},
      {"default with another placeholder than the server name",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "name", "label": "Name", )"
       R"("default": "{serverName} {setting:size}"}]})",
       {R"(the setting "name" defaults to {setting:size}, and a setting's default may only use {serverName}.)"},
       {}},
      {"default the template reader refuses",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "name", "label": "Name", )"
       R"("default": "{oops}"}]})",
       {R"(the setting "name" has a default Vantrel cannot read: this game's descriptor uses "{oops}" in "{oops}", )"
        R"(which is not a placeholder Vantrel knows. The file is part of the app, so this is a bug in Vantrel rather )"
        R"(than something you can fix.)"},
       {}},
      {"text default that is not one of the choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "mode", "label": "Mode", )"
       R"("options": ["a", "b"], "default": "c"}]})",
       {R"(the setting "mode" defaults to something that is not one of the choices it offers.)"},
       {}},
      {"text default a player could not give",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "motd", "label": "Message", )"
       R"("default": "-x"}]})",
       {R"(the setting "motd" has a default that Vantrel would refuse from a player: "motd" cannot start with +, - or )"
        R"(/. Choose something else and try again.)"},
       {}},
      {"server name as the default of a setting with choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "world", "label": "World", )"
       R"("options": ["{serverName}"], "default": "{serverName}"}]})",
       {R"(the setting "world" has a default that every start would refuse: World has to be one of {serverName}; you )"
        R"(chose My server.)" +
        kAppBug},
       {}},
      {"server name in a text default passes",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": "12"}, {"key": "name", "label": )"
       R"("Name", "default": "{serverName} world"}]})",
       {},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
