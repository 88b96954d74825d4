// A path that holds anything but the copy the journal recorded is never touched; the
// restore's own copies are known while they are being made and on a file system that came
// back under another device number.
#include "supervisor/restic/restore/trust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "supervisor/restic/restore/repair.hpp"
#include "support/planted_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::journal_identity;
using test::journal_put;
using test::TempDir;

// A journal in a folder that holds a live world and a folder outside it, and something
// at one of the paths the journal names that its restore did not make there.
struct ForeignCopy {
  std::string name;
  std::string named_path;  // the path the refusal names, below the server folder
  // Arranges the server folder and gives the journal's text.
  std::function<std::string(const fs::path& server, const fs::path& outside, const fs::path& held)> arrange;
};

// Records what stands at `path`, keeps it alive under `held` (so that its inode is not
// given to the next file made) and puts `replace` in its place.
std::string replaced_after_recording(const fs::path& path, const fs::path& held,
                                     const std::function<void(const fs::path&)>& replace) {
  const std::string recorded = journal_identity(path);
  fs::create_directories(held);
  fs::rename(path, held / fmt::format("{}", std::distance(fs::directory_iterator(held), fs::directory_iterator())));
  replace(path);
  return recorded;
}

TEST(RepairInterruptedRestore, APathThatHoldsAnythingButTheRecordedCopyStopsTheRepairBeforeItChangesAnything) {
  const auto another_folder = [](const fs::path& path) { journal_put(path / "level.dat", "someone else's"); };
  const ForeignCopy cases[] = {
      {"a journal that says nothing of the copies its restore made", "world",
       [](const fs::path&, const fs::path&, const fs::path&) {
         return std::string(R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring"}]})");
       }},
      {"an earlier version's journal with the old world aside", "world",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "set aside");
         return std::string(
             R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced"}]})");
       }},
      {"a staged copy replaced by another folder", "world.vantrel-restoring",
       [&](const fs::path& server, const fs::path&, const fs::path& held) {
         journal_put(server / "world.vantrel-restoring" / "level.dat", "the restore's");
         const std::string staged = replaced_after_recording(server / "world.vantrel-restoring", held, another_folder);
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             staged, journal_identity(server / "world"));
       }},
      {"an aside replaced by another folder", "world.vantrel-replaced",
       [&](const fs::path& server, const fs::path&, const fs::path& held) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the old world");
         const std::string aside = replaced_after_recording(server / "world.vantrel-replaced", held, another_folder);
         return fmt::format(
             R"({{"state":"complete","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), aside);
       }},
      {"an aside that is a link to a folder outside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path& outside, const fs::path& held) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the old world");
         const std::string aside =
             replaced_after_recording(server / "world.vantrel-replaced", held,
                                      [&](const fs::path& path) { fs::create_directory_symlink(outside, path); });
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), aside);
       }},
      {"a staged copy that is a link to a folder outside", "config.vantrel-restoring",
       [](const fs::path& server, const fs::path& outside, const fs::path& held) {
         journal_put(server / "config.vantrel-restoring" / "new.toml", "the restore's");
         const std::string staged =
             replaced_after_recording(server / "config.vantrel-restoring", held,
                                      [&](const fs::path& path) { fs::create_directory_symlink(outside, path); });
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"config","staged":"config.vantrel-restoring","stagedId":{}}}]}})",
             staged);
       }},
      {"the new world in place and the old one gone from aside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{{"dev":0,"ino":0}}}}]}})",
             journal_identity(server / "world"));
       }},
      {"a copy still being made that holds more than an empty folder", "world.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-restoring" / "level.dat", "not the restore's");
         return fmt::format(
             R"({{"state":"staging","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","asideId":{}}}]}})",
             journal_identity(server / "world"));
       }},
      // Journals that name what stands as what they expect, as anything that can write in
      // the folder can make them.
      {"a journal that records the live world as its new copy, made where there was none", "world",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "world"));
       }},
      {"a journal that records a link to a folder outside as the old world", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         fs::create_directory_symlink("../outside", server / "world.vantrel-replaced");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), journal_identity(server / "world.vantrel-replaced"));
       }},
      {"a journal that records a live file under a second name as its new copy", "ops.json.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "ops.json", "[\"an operator\"]");
         fs::create_hard_link(server / "ops.json", server / "ops.json.vantrel-restoring");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"ops.json","staged":"ops.json.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "ops.json"));
       }},
      {"a new copy at a name no restore gives one", "keep.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "keep.vantrel-restoring" / "level.dat", "a player's own copy");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"config","staged":"keep.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "keep.vantrel-restoring"));
       }},
      {"an old copy at a name no restore gives one", "backup.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "backup.vantrel-replaced" / "level.dat", "another world");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"backup.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), journal_identity(server / "backup.vantrel-replaced"));
       }},
      {"a unit that is an older world kept aside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the older world, kept for the player");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world.vantrel-replaced","staged":"world.vantrel-replaced.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "world.vantrel-replaced"));
       }},
      {"an old copy neither in place nor aside", "server.properties",
       [](const fs::path&, const fs::path&, const fs::path&) {
         return std::string(
             R"({"state":"placing","units":[{"path":"server.properties","staged":"server.properties.vantrel-restoring","aside":"server.properties.vantrel-replaced","stagedId":{"dev":1,"ino":2},"asideId":{"dev":1,"ino":3}}]})");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path server = dir / "server";
    const fs::path outside = dir / "outside";
    journal_put(server / "world" / "level.dat", "the live world");
    journal_put(server / "world" / "region" / "r.0.0.mca", std::string(10'000, 'r'));
    journal_put(outside / "level.dat", "outside the server folder");
    test::plant_sealed_journal(server, c.arrange(server, outside, dir / "held"));
    const auto whole = test::tree_snapshot(dir.path());

    const auto repaired = repair_interrupted_restore(server);
    EXPECT_FALSE(repaired) << c.name << ": acted on";
    if (!repaired) {
      EXPECT_NE(repaired.error().text.find((server / c.named_path).string()), std::string::npos)
          << c.name << ": " << repaired.error().text;
      EXPECT_NE(repaired.error().remedy.find(std::string(restore_journal_name)), std::string::npos)
          << c.name << ": " << repaired.error().remedy;
    }
    // Byte for byte, the journal included: the next start is refused the same way until
    // the person has decided.
    EXPECT_EQ(test::tree_snapshot(dir.path()), whole) << c.name;
  }
}

TEST(RepairInterruptedRestore, TheRestoresOwnCopiesAreKnownWhileBeingMadeAndOnAFileSystemThatCameBack) {
  {
    // Stopped while the new copies were being made: they are empty, or links, and go.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world" / "level.dat", "the live world");
    journal_put(server / "ops.json", "[]");
    const auto before = test::tree_snapshot(server);
    fs::create_directory(server / "world.vantrel-restoring");
    test::write_file(server / "ops.json.vantrel-restoring", "");
    fs::create_symlink("a.jar", server / "latest.jar.vantrel-restoring");
    test::plant_sealed_journal(
        server,
        fmt::format(
            R"({{"state":"staging","units":[)"
            R"({{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","asideId":{}}},)"
            R"({{"path":"ops.json","staged":"ops.json.vantrel-restoring","aside":"ops.json.vantrel-replaced","asideId":{}}},)"
            R"({{"path":"latest.jar","staged":"latest.jar.vantrel-restoring"}},)"
            R"({{"path":"config","staged":"config.vantrel-restoring"}}]}})",
            journal_identity(server / "world"), journal_identity(server / "ops.json")));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::undone);
    EXPECT_EQ(test::tree_snapshot(server), before);
  }
  {
    // The journal was written on a device number the folder's file system no longer has.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world.vantrel-replaced" / "level.dat", "old");
    journal_put(server / "world" / "level.dat", "new");
    RestoreJournal journal{
        false,
        {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced", file_identity(server / "world"),
                     file_identity(server / "world.vantrel-replaced")}},
        false,
        std::nullopt};
    const std::uint64_t then = journal.units[0].staged_identity->device + 1;
    journal.folder_device = then;
    journal.units[0].staged_identity->device = then;
    journal.units[0].aside_identity->device = then;
    ASSERT_TRUE(write_restore_journal(server, journal));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "old");
    EXPECT_EQ(test::tree_snapshot(server).size(), 2u);
  }
}

}  // namespace
}  // namespace vantrel::supervisor::restic
