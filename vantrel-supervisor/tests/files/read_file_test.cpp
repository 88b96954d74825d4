#include "supervisor/files/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "supervisor/restic/save_paths_record.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

using Read = std::function<std::expected<std::string, int>(const fs::path&)>;

struct Reader {
  const char* name;
  Read read;
};

// What a read gave, as a failure shows it: the text, or the error's sentence.
std::string shown(const std::expected<std::string, int>& read) {
  return read ? "\"" + *read + "\"" : "error: " + file_error_text(read.error());
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"read_whole_file", [](const fs::path& path) { return read_whole_file(path.string()); }},
      {"read_whole_file_at",
       [](const fs::path& path) -> std::expected<std::string, int> {
         unique_fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         std::string contents = "left from an earlier file";
         if (auto read = read_whole_file_at(folder.get(), path.filename().c_str(), contents); !read) {
           return std::unexpected(read.error());
         }
         return contents;
       }},
      {"read_file_within", [](const fs::path& path) { return read_file_within(path.string(), 4096); }},
  };
  return all;
}

// A game can make a named pipe in its own folder, where the program reads its records.
TEST(ReadFile, ANamedPipeIsRefusedAtOnceByEveryReader) {
  test::TempDir dir;
  for (const auto& reader : readers()) {
    test::PlantedFifo fifo(dir / reader.name);
    std::expected<std::string, int> got;
    EXPECT_TRUE(fifo.ends_by_itself([&] { got = reader.read(fifo.path()); })) << reader.name << " waited on the pipe";
    EXPECT_EQ(shown(got), shown(std::unexpected(not_regular_file))) << reader.name;
  }
}

// A Unix socket bound at `path`, for as long as it lives.
struct BoundSocket {
  unique_fd socket;
  explicit BoundSocket(const fs::path& path) : socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
};

TEST(ReadFile, OnlyARegularFileIsReadAndProcEntriesAreRegular) {
  test::TempDir dir;
  test::write_file(dir / "record", "the record");
  fs::create_directory(dir / "folder");
  BoundSocket socket(dir / "socket");
  struct Case {
    fs::path path;
    std::expected<std::string, int> expected;  // "*": any text
  };
  const std::vector<Case> cases = {
      {dir / "record", "the record"},
      {dir / "socket", std::unexpected(not_regular_file)},
      {"/dev/null", std::unexpected(not_regular_file)},
      {dir / "folder", std::unexpected(EISDIR)},
      {dir / "missing", std::unexpected(ENOENT)},
      // What the kernel shows as files reads as before: the ownership scan, the machine
      // probes and the host's figures depend on it.
      {"/proc/self/status", "*"},
      {"/proc/sys/net/ipv4/ip_local_port_range", "*"},
  };
  for (const auto& reader : readers()) {
    for (const auto& c : cases) {
      const auto got = reader.read(c.path);
      if (c.expected && *c.expected == "*") {
        EXPECT_TRUE(got.has_value() && !got->empty()) << reader.name << " " << c.path;
      } else {
        EXPECT_EQ(shown(got), shown(c.expected)) << reader.name << " " << c.path;
      }
    }
  }
  EXPECT_EQ(file_error_text(not_regular_file), "Not a regular file");
}

// A path a user names on the command line may be a pipe on purpose (`<(...)`).
TEST(ReadWholeStream, ReadsAPipeUntilItsWriterEnds) {
  test::TempDir dir;
  test::PlantedFifo fifo(dir / "settings");
  std::thread writer([&] {
    unique_fd end(::open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(::write(end.get(), "{\"a\":1}", 7), 7);
  });
  EXPECT_EQ(shown(read_whole_stream(fifo.path().string())), shown("{\"a\":1}"));
  writer.join();
  test::write_file(dir / "plain", "plain");
  EXPECT_EQ(shown(read_whole_stream((dir / "plain").string())), shown("plain"));
  EXPECT_EQ(shown(read_whole_stream((dir / "missing").string())), shown(std::unexpected(ENOENT)));
}

// Each record of a server folder that goes through the reader, with a pipe in its place: the
// program goes on at once, a record it must have is refused with a sentence naming it, one
// it can do without counts as absent.
TEST(ReadFile, ANamedPipeAtARecordOfAServerFolderIsRefusedAndNamed) {
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& folder)> outcome;
    std::string expected;  // "{}": the record's path
  };
  const std::vector<Case> cases = {
      {".vantrel-restore-journal.json",
       [](const fs::path& folder) {
         auto journal = restic::read_restore_journal(folder);
         return journal ? std::string("read") : journal.error().text;
       },
       "cannot read {}: Not a regular file"},
      {".vantrel-restore-journal.json",
       [](const fs::path& folder) {
         auto repair = restic::repair_interrupted_restore(folder);
         return repair ? std::string("repaired") : repair.error().text;
       },
       "cannot read {}: Not a regular file"},
      {".vantrel-saves.json",
       [](const fs::path& folder) { return fmt::format("{} paths", restic::read_save_paths_record(folder).size()); },
       "0 paths"},
      {"server.properties",
       [](const fs::path& folder) { return restic::world_name_from_properties(folder).value_or("none"); }, "world"},
      {".vantrel-build", [](const fs::path& folder) { return read_build_marker(folder).value_or("no build"); },
       "no build"},
      {".vendor-hashes.json",
       [](const fs::path& folder) {
         auto record = read_download_record(folder / ".vendor-hashes.json");
         return record ? std::string("read") : record.error();
       },
       "Vantrel could not read {}."},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    test::PlantedFifo fifo(folder / c.name);
    std::string outcome;
    EXPECT_TRUE(fifo.ends_by_itself([&] { outcome = c.outcome(folder.path()); })) << c.name << " waited on the pipe";
    EXPECT_EQ(outcome, fmt::format(fmt::runtime(c.expected), fifo.path().string())) << c.name;
  }
}

// A record the program keeps is read only from a regular file at its own name, and no
// larger than its limit.
TEST(ReadRecordFile, ReadsOnlyARegularFileAtItsOwnNameWithinItsLimit) {
  test::TempDir dir;
  test::OutsideFile outside(dir / "outside", "a record elsewhere");
  test::write_file(dir / "record", "the record");
  test::write_file(dir / "large", std::string(65, 'x'));
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string name;
    std::expected<std::string, int> expected;
  };
  std::vector<Case> cases = {
      {"record", "the record"},
      {"missing", std::unexpected(ENOENT)},
      {"dangling", std::unexpected(not_regular_file)},
      {"large", std::unexpected(EFBIG)},
  };
  for (test::Planted kind : test::every_planted_kind()) {
    const std::string name = test::planted_words(kind);
    test::plant(kind, dir / name, outside.path());
    cases.push_back({name, std::unexpected(kind == test::Planted::folder ? EISDIR : not_regular_file)});
  }
  for (const auto& c : cases) {
    std::expected<std::string, int> got;
    EXPECT_TRUE(test::ends_without_waiting_on(dir / c.name, [&] { got = read_record_file(dir / c.name, 64); }))
        << c.name;
    EXPECT_EQ(shown(got), shown(c.expected)) << c.name;
  }
  EXPECT_TRUE(outside.unchanged());
}

// Each record of a server folder, or of the runtime folder a game runs in, with a link in
// its place that leads to a file elsewhere holding a record of the right form: the reader
// never follows it, and a writer replaces the link, leaving the file it leads to as it was.
TEST(ReadFile, ALinkAtARecordOfAServerFolderIsNeverFollowed) {
  struct Case {
    std::string name;
    std::string outside;  // a well-formed record, as the reader would take it
    std::function<std::string(const fs::path& folder)> outcome;
    std::string expected;  // "{}": the record's path
  };
  const std::vector<Case> cases = {
      {".vantrel-restore-journal.json", R"({"state":"complete","units":[]})",
       [](const fs::path& folder) {
         auto journal = restic::read_restore_journal(folder);
         return journal ? std::string("read") : journal.error().text;
       },
       "cannot read {}: Not a regular file"},
      {".vantrel-saves.json", R"({"paths":["world"]})",
       [](const fs::path& folder) { return fmt::format("{} paths", restic::read_save_paths_record(folder).size()); },
       "0 paths"},
      {".vantrel-saves.json", R"({"paths":["world"]})",
       [](const fs::path& folder) {
         return restic::write_save_paths_record(folder, {"saves"}) ? test::read_file(folder / ".vantrel-saves.json")
                                                                   : "not written";
       },
       "{{\"paths\":[\"saves\"]}}\n"},
      {".vantrel-build", "fixture-1\n",
       [](const fs::path& folder) { return read_build_marker(folder).value_or("no build"); }, "no build"},
      {".vantrel-build", "fixture-1\n",
       [](const fs::path& folder) {
         return write_build_marker(folder, "fixture-2") ? test::read_file(folder / ".vantrel-build") : "not written";
       },
       "fixture-2\n"},
      {".vendor-hashes.json", "{}",
       [](const fs::path& folder) {
         auto record = read_download_record(folder / ".vendor-hashes.json");
         return record ? std::string("read") : record.error();
       },
       "Vantrel could not read {}."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "server";
    fs::create_directories(folder);
    test::OutsideFile outside(dir / "outside", c.outside);
    fs::create_symlink(outside.path(), folder / c.name);
    EXPECT_EQ(c.outcome(folder), fmt::format(fmt::runtime(c.expected), (folder / c.name).string())) << c.name;
    EXPECT_TRUE(outside.unchanged()) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::supervisor
