#include "core/engine/validate/placeholders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::Lines;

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

}  // namespace
}  // namespace vantrel::core::engine
