// What cannot be read, named at once with one command: which places the command opens up,
// to whom and how, and how the items are named and counted. The paths of most cases lie
// nowhere on the disk, so the command takes sudo for them.
#include "supervisor/world_import/pick/unreadable.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;
using Kind = Unreadable::Kind;

const fs::path kPicked = "/nowhere/pick";

// An item of the picked folder: its path in the pick, and the thing itself to open up.
Unreadable in_pick(const std::string& path, Kind kind = Kind::file) {
  return {path, kPicked / path, kind, false, kind == Kind::folder ? Need::list : Need::read};
}

// A refusal's command: what follows its last "run this and import again: ".
std::string command_of(const wi::ImportRefusal& refusal) {
  const std::string_view lead = "run this and import again: ";
  return refusal.message.substr(refusal.message.rfind(lead) + lead.size());
}

// This user as the command's access entry names them.
std::string me() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

// How the command opens to `who` the folders below one looked into: each without an access
// list of its own.
std::string folders_opened(const std::string& who) {
  return " -type d -exec sh -c 'for d do [ -n \"$(getfacl -sacp -- \"$d\")\" ] || setfacl -m u:" + who +
         ":rx -- \"$d\" || exit; done' sh {} +";
}

// What another user's things need is given to this user alone, as an access entry of
// theirs: a file read, a folder on the way passed through, a folder that could not be
// looked into opened to look into, with the folders below it but not its files (the import
// sees next which of them the world needs). Several places are named from the folder that
// holds them all.
TEST(UnreadableRefusal, TheCommandGivesThisUserAloneWhatTheImportNeedsOfEachPlace) {
  struct Case {
    std::string name;
    std::vector<Unreadable> items;
    std::string command;  // "ME" for this user's name
  };
  const std::vector<Case> cases = {
      {"one file", {in_pick("Worlds/Castle.wld")}, "sudo setfacl -m u:ME:r '/nowhere/pick/Worlds/Castle.wld'"},
      {"one folder", {in_pick("Worlds", Kind::folder)}, "sudo find '/nowhere/pick/Worlds'" + folders_opened("ME")},
      {"files of one folder",
       {in_pick("w/default/a.region"), in_pick("w/default/b.region")},
       "cd '/nowhere/pick/w/default' && sudo setfacl -m u:ME:r 'a.region' 'b.region'"},
      {"a folder and a file below it",
       {in_pick("w/default", Kind::folder), in_pick("w/default/chunks/a.region")},
       "cd '/nowhere/pick/w' && sudo setfacl -m u:ME:r 'default/chunks/a.region' && sudo find 'default'" +
           folders_opened("ME")},
      {"what links lead to elsewhere, each place once and none below a folder looked into",
       {in_pick("w/a.region"), Unreadable{"w/chunks", "/nowhere/disk/chunks", Kind::folder, true, Need::list},
        Unreadable{"w/chunks-again", "/nowhere/disk/chunks", Kind::folder, true, Need::list},
        Unreadable{"w/region", "/nowhere/disk/chunks/region", Kind::unknown, true, Need::pass},
        Unreadable{"w/other", "/nowhere/other", Kind::unknown, true, Need::pass}},
       "cd '/nowhere' && sudo setfacl -m u:ME:r 'pick/w/a.region' && sudo setfacl -m u:ME:x 'other' && sudo find "
       "'disk/chunks'" +
           folders_opened("ME")},
      {"a picked file and its backup behind a closed folder",
       {Unreadable{"", "/nowhere/Castle.wld", Kind::file, false, Need::read},
        Unreadable{"Castle.wld.bak", "/nowhere/closed", Kind::unknown, true, Need::pass}},
       "cd '/nowhere' && sudo setfacl -m u:ME:r 'Castle.wld' && sudo setfacl -m u:ME:x 'closed'"},
  };
  for (const Case& c : cases) {
    std::string command = c.command;
    for (std::size_t at; (at = command.find("u:ME:")) != std::string::npos;) command.replace(at, 5, "u:" + me() + ":");
    EXPECT_EQ(command_of(unreadable_refusal(c.items)), command) << c.name;
  }
}

// This user's own things they open up themselves, for themselves alone (an access entry
// for a file's owner would change nothing): no sudo, no group's or other accounts'
// permissions; beside another user's, each the way it takes.
TEST(UnreadableRefusal, ThisUsersOwnThingsAreOpenedByThemForThemselves) {
  test::TempDir dir;
  fs::create_directories(dir / "mine/closed");
  fs::create_directories(dir / "mine/way");
  test::write_file(dir / "mine/a.region", "a");
  const std::string mine = (dir / "mine").string();
  const std::vector<Unreadable> own = {
      Unreadable{"a.region", dir / "mine/a.region", Kind::file, false, Need::read},
      Unreadable{"closed", dir / "mine/closed", Kind::folder, false, Need::list},
      Unreadable{"way", dir / "mine/way", Kind::unknown, true, Need::pass},
  };
  EXPECT_EQ(opening_command(own), "cd '" + mine + "' && chmod u+rX 'a.region' 'closed' && chmod u+x 'way'");
  std::vector<Unreadable> mixed = {own[0], in_pick("Worlds/Castle.wld")};
  EXPECT_EQ(opening_command(mixed),
            "chmod u+rX '" + mine + "/a.region' && sudo setfacl -m u:" + me() + ":r '/nowhere/pick/Worlds/Castle.wld'");
}

TEST(UnreadableRefusal, NamesTheFirstFiveAndCountsTheRest) {
  const std::string tail =
      ": you don't have permission to. A server that ran as another user may have written them. To let yourself read "
      "them, run this and import again: cd '/nowhere/pick' && sudo ";
  std::vector<Unreadable> seven;
  for (const std::string name : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back(in_pick(name));
  EXPECT_EQ(unreadable_refusal(seven),
            (wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                               "Vantrel can't read 7 files in what you picked (\"a\", \"b\", \"c\", \"d\", \"e\" and 2 "
                               "more)" +
                                   tail + "setfacl -m u:" + me() + ":r 'a' 'b' 'c' 'd' 'e' 'f' 'g'"}));
  const std::string find = "find 'a' 'b'" + folders_opened(me());
  EXPECT_EQ(unreadable_refusal(std::vector{in_pick("a", Kind::folder), in_pick("b", Kind::folder)}).message,
            "Vantrel can't read 2 folders in what you picked (\"a\" and \"b\")" + tail + find);
  EXPECT_EQ(
      unreadable_refusal(std::vector{in_pick("a", Kind::folder), in_pick("b"), in_pick("c", Kind::unknown)}).message,
      "Vantrel can't read 3 files and folders in what you picked (\"a\", \"b\" and \"c\")" + tail +
          "setfacl -m u:" + me() + ":r 'b' 'c' && sudo find 'a'" + folders_opened(me()));
}

TEST(UnreadableRefusal, OneThingIsNamedAsItIs) {
  EXPECT_EQ(unreadable_refusal(std::vector{in_pick("Worlds", Kind::folder)}).message,
            "Vantrel can't read \"Worlds\" in what you picked: you don't have permission to. A server that ran as "
            "another user may have written it. To let yourself read it, run this and import again: sudo find "
            "'/nowhere/pick/Worlds'" +
                folders_opened(me()));
  EXPECT_EQ(unreadable_refusal(std::vector{Unreadable{"w/chunks", "/nowhere/closed", Kind::folder, true, Need::pass}})
                .message,
            "Vantrel can't read what the link \"w/chunks\" in what you picked leads to: you don't have permission to. "
            "To let yourself read it, run this and import again: sudo setfacl -m u:" +
                me() + ":x '/nowhere/closed'");
}

TEST(UnneededUnreadableNote, NamesWhatWasLeftOut) {
  EXPECT_EQ(unneeded_unreadable_note(std::vector{in_pick("logs", Kind::folder)}),
            "Vantrel left out \"logs\": you don't have permission to read it, and the world doesn't need it.");
  EXPECT_EQ(
      unneeded_unreadable_note(std::vector{Unreadable{"Castle.wld.bak", "/nowhere", Kind::folder, true, Need::pass}}),
      "Vantrel left out \"Castle.wld.bak\": you don't have permission to read what that link leads to, and the "
      "world doesn't need it.");
  EXPECT_EQ(unneeded_unreadable_note(std::vector{in_pick("logs", Kind::folder), in_pick("backup", Kind::folder)}),
            "Vantrel left out 2 folders you don't have permission to read (\"logs\" and \"backup\"); the world "
            "doesn't need them.");
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
