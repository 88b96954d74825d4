// What cannot be read, named at once with one command: which places the command opens up,
// and how the items are named and counted. The paths lie nowhere on the disk, so the
// command always takes sudo.
#include "supervisor/world_import/pick/unreadable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::supervisor::world_import {
namespace {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;
using Kind = Unreadable::Kind;

const fs::path kPicked = "/nowhere/pick";

// An item of the picked folder: its path in the pick, and the thing itself to open up.
Unreadable in_pick(const std::string& path, Kind kind = Kind::file) { return {path, kPicked / path, kind, false}; }

// A refusal's command: what follows its last "run this and import again: ".
std::string command_of(const wi::ImportRefusal& refusal) {
  const std::string_view lead = "run this and import again: ";
  return refusal.message.substr(refusal.message.rfind(lead) + lead.size());
}

TEST(UnreadableRefusal, TheCommandOpensUpTheFolderThatHoldsAllOfItInThePickAndEachPlaceElsewhere) {
  struct Case {
    std::string name;
    std::vector<Unreadable> items;
    std::optional<fs::path> picked;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"one file", {in_pick("Worlds/Castle.wld")}, kPicked, "sudo chmod -R a+rX '/nowhere/pick/Worlds/Castle.wld'"},
      {"one folder", {in_pick("Worlds", Kind::folder)}, kPicked, "sudo chmod -R a+rX '/nowhere/pick/Worlds'"},
      {"files of one folder",
       {in_pick("w/default/a.region"), in_pick("w/default/b.region")},
       kPicked,
       "sudo chmod -R a+rX '/nowhere/pick/w/default'"},
      {"a folder and a file below it",
       {in_pick("w/default", Kind::folder), in_pick("w/default/chunks/a.region")},
       kPicked,
       "sudo chmod -R a+rX '/nowhere/pick/w/default'"},
      {"files of two folders",
       {in_pick("w/one/a.region"), in_pick("w/two/b.region")},
       kPicked,
       "sudo chmod -R a+rX '/nowhere/pick/w'"},
      {"files of the picked folder",
       {in_pick("A.wld"), in_pick("B.wld")},
       kPicked,
       "sudo chmod -R a+rX '/nowhere/pick'"},
      {"what links lead to elsewhere, each place once and none below another",
       {in_pick("w/a.region"), Unreadable{"w/chunks", "/nowhere/disk/chunks", Kind::folder, true},
        Unreadable{"w/chunks-again", "/nowhere/disk/chunks", Kind::folder, true},
        Unreadable{"w/region", "/nowhere/disk/chunks/region", Kind::unknown, true},
        Unreadable{"w/other", "/nowhere/other", Kind::unknown, true}},
       kPicked,
       "sudo chmod -R a+rX '/nowhere/pick/w/a.region' '/nowhere/disk/chunks' '/nowhere/other'"},
      {"a picked file and its backup",
       {Unreadable{"", "/nowhere/Castle.wld", Kind::file, false},
        Unreadable{"Castle.wld.bak", "/nowhere/closed", Kind::unknown, true}},
       std::nullopt,
       "sudo chmod -R a+rX '/nowhere/Castle.wld' '/nowhere/closed'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_of(unreadable_refusal(c.items, c.picked)), c.command) << c.name;
  }
}

TEST(UnreadableRefusal, NamesTheFirstFiveAndCountsTheRest) {
  const std::string tail =
      ": you don't have permission to. A server that ran as another user may have written them. To let yourself read "
      "them all, run this and import again: sudo chmod -R a+rX '/nowhere/pick'";
  std::vector<Unreadable> seven;
  for (const std::string name : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back(in_pick(name));
  EXPECT_EQ(unreadable_refusal(seven, kPicked),
            (wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                               "Vantrel can't read 7 files in what you picked (\"a\", \"b\", \"c\", \"d\", \"e\" and 2 "
                               "more)" +
                                   tail}));
  EXPECT_EQ(unreadable_refusal(std::vector{in_pick("a", Kind::folder), in_pick("b", Kind::folder)}, kPicked).message,
            "Vantrel can't read 2 folders in what you picked (\"a\" and \"b\")" + tail);
  EXPECT_EQ(
      unreadable_refusal(std::vector{in_pick("a", Kind::folder), in_pick("b"), in_pick("c", Kind::unknown)}, kPicked)
          .message,
      "Vantrel can't read 3 files and folders in what you picked (\"a\", \"b\" and \"c\")" + tail);
}

TEST(UnreadableRefusal, OneThingIsNamedAsItIs) {
  EXPECT_EQ(unreadable_refusal(std::vector{in_pick("Worlds", Kind::folder)}, kPicked).message,
            "Vantrel can't read \"Worlds\" in what you picked: you don't have permission to. A server that ran as "
            "another user may have written it. To let yourself read it, run this and import again: sudo chmod -R "
            "a+rX '/nowhere/pick/Worlds'");
  EXPECT_EQ(
      unreadable_refusal(std::vector{Unreadable{"w/chunks", "/nowhere/closed", Kind::folder, true}}, kPicked).message,
      "Vantrel can't read what the link \"w/chunks\" in what you picked leads to: you don't have permission to. "
      "To let yourself read it, run this and import again: sudo chmod -R a+rX '/nowhere/closed'");
}

TEST(UnneededUnreadableNote, NamesWhatWasLeftOut) {
  EXPECT_EQ(unneeded_unreadable_note(std::vector{in_pick("logs", Kind::folder)}),
            "Vantrel left out \"logs\": you don't have permission to read it, and the world doesn't need it.");
  EXPECT_EQ(unneeded_unreadable_note(std::vector{Unreadable{"Castle.wld.bak", "/nowhere", Kind::folder, true}}),
            "Vantrel left out \"Castle.wld.bak\": you don't have permission to read what that link leads to, and the "
            "world doesn't need it.");
  EXPECT_EQ(unneeded_unreadable_note(std::vector{in_pick("logs", Kind::folder), in_pick("backup", Kind::folder)}),
            "Vantrel left out 2 folders you don't have permission to read (\"logs\" and \"backup\"); the world "
            "doesn't need them.");
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
