#include "game/host/backup/restore_choice.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host_reports {
namespace {

// A short text for the choice, so that a table can name what it expects.
std::string restore_choice_text(const RestoreChoice& choice) {
  if (const auto* roll_back = std::get_if<RollBack>(&choice)) return "roll back " + roll_back->snapshot;
  if (std::holds_alternative<NothingToRestore>(choice)) return "nothing";
  if (std::holds_alternative<AlreadyRestored>(choice)) return "already";
  if (const auto* latest = std::get_if<RestoreLatest>(&choice)) {
    return latest->snapshot.id + (latest->reason == RestoreReason::OtherDevice ? " other device" : " empty folder");
  }
  return "keep";
}

TEST(RestoreChoice, TheFirstRuleThatAppliesDecides) {
  supervisor::restic::ResticSnapshot mine{"s-mine", {"/srv/s1"}, "D", "t"};
  supervisor::restic::ResticSnapshot theirs{"s-theirs", {"/srv/s1"}, "E", "t"};
  struct Case {
    std::optional<std::string> requested;
    std::optional<supervisor::restic::ResticSnapshot> latest;
    bool has_world;
    std::optional<bool> folder_empty;
    std::optional<std::string> marker;
    std::string expected;
  };
  const Case cases[] = {
      {"  abc \n", std::nullopt, true, false, std::nullopt, "roll back abc"},
      {"   ", std::nullopt, true, false, std::nullopt, "nothing"},
      {std::nullopt, std::nullopt, false, true, std::nullopt, "nothing"},
      {std::nullopt, theirs, true, false, "s-theirs", "already"},
      {std::nullopt, theirs, false, true, "s-theirs", "s-theirs other device"},
      {std::nullopt, theirs, true, false, "s-old", "s-theirs other device"},
      {std::nullopt, mine, true, true, std::nullopt, "s-mine empty folder"},
      {std::nullopt, mine, false, std::nullopt, std::nullopt, "s-mine empty folder"},
      {std::nullopt, mine, false, false, std::nullopt, "keep"},
      {std::nullopt, mine, true, std::nullopt, std::nullopt, "keep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        restore_choice_text(choose_restore_source(c.requested, c.latest, "D", c.has_world, c.folder_empty, c.marker)),
        c.expected)
        << c.requested.value_or("-") << " " << c.has_world << " " << c.marker.value_or("-");
  }
}

}  // namespace
}  // namespace vantrel::game::host_reports
