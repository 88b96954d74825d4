#include "supervisor/errors/crash_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/json/write.hpp"
#include "supervisor/errors/stash_app_error.hpp"
#include "supervisor/errors/stashed.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::errors {
namespace {

namespace fs = std::filesystem;

core::reporting::Context stash_context() {
  core::reporting::Context c;
  c.device_id = "d1";
  c.session = "host-1";
  return c;
}

core::reporting::Occurrence stash_occurrence(std::string message) {
  core::reporting::Occurrence o;
  o.source = core::reporting::Source::native;
  o.kind = "cert-misconfigured";
  o.message = std::move(message);
  o.location = "device-ws/tls";
  return o;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Exits 0 when stashing without a crash folder is declined and creates nothing, and the
// first two stashes after setting one are numbered 0 and 1.
[[noreturn]] void stash_numbering_child(const fs::path& dir) {
  auto declined = stash_app_error(stash_context(), stash_occurrence("m"));
  if (!declined || core::json::write_compact(*declined) != R"({"reason":"no crash directory","stashed":false})") {
    std::exit(2);
  }
  if (fs::exists(dir / "crashes")) std::exit(3);
  const auto set = set_app_errors_dir((dir / "crashes").string());
  if (set["dir"] != (dir / "crashes" / "app-errors").string()) std::exit(4);
  auto first = stash_app_error(stash_context(), stash_occurrence("one"));
  auto second = stash_app_error(stash_context(), stash_occurrence("two"));
  if (!first || !second) std::exit(5);
  const std::string first_path = (*first)["path"];
  const std::string second_path = (*second)["path"];
  if (!first_path.ends_with("-0.json") || !second_path.ends_with("-1.json")) std::exit(6);
  std::exit(0);
}

// The counter starts at 0 in every process, so this runs in a fresh one.
TEST(CrashFolderDeathTest, StashesWithoutAFolderAreDeclinedThenNumberedFromZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  EXPECT_EXIT(stash_numbering_child(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(CrashFolder, SettingItAgainMovesLaterStashes) {
  test::TempDir dir;
  const auto result = set_app_errors_dir((dir / "first" / "crashes").string());
  EXPECT_EQ(core::json::write_compact(result),
            fmt::format(R"({{"dir":"{}"}})", (dir / "first" / "crashes" / "app-errors").string()));
  EXPECT_TRUE(fs::is_directory(dir / "first" / "crashes" / "app-errors"));
  ASSERT_TRUE(stash_app_error(stash_context(), stash_occurrence("a")));

  set_app_errors_dir((dir / "second").string());
  EXPECT_EQ(app_errors_dir(), dir / "second" / "app-errors");
  auto stashed = stash_app_error(stash_context(), stash_occurrence("b"));
  ASSERT_TRUE(stashed);
  EXPECT_EQ((*stashed)["stashed"], true);
  const fs::path path = (*stashed)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), dir / "second" / "app-errors");
  EXPECT_EQ(names_in(dir / "first" / "crashes" / "app-errors").size(), 1u);

  // The file holds the record, context included, complete.
  const auto record = read_stashed(test::read_file(path));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->context, stash_context());
  EXPECT_EQ(record->occurrence, stash_occurrence("b"));
}

TEST(CrashFolder, AFailedStashUsesUpItsNumber) {
  test::TempDir dir;
  set_app_errors_dir((dir / "c").string());
  auto before = stash_app_error(stash_context(), stash_occurrence("a"));
  ASSERT_TRUE(before);
  fs::remove_all(dir / "c");
  auto failed = stash_app_error(stash_context(), stash_occurrence("b"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not stash a report: ")) << failed.error();
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();

  fs::create_directories(dir / "c" / "app-errors");
  auto after = stash_app_error(stash_context(), stash_occurrence("c"));
  ASSERT_TRUE(after);
  const auto counter = [](const std::string& path) {
    const auto dash = path.rfind('-');
    return std::stoull(path.substr(dash + 1, path.size() - dash - 6));
  };
  EXPECT_EQ(counter((*after)["path"]), counter((*before)["path"]) + 2);
}

TEST(CrashFolder, ScanListsOnlyCrashFiles) {
  test::TempDir dir;
  for (const char* name : {"panic-1.txt", "stash-5-0.json", "panic-", "Panic-1.txt", "panic", "stash.json", "notes.txt",
                           ".stash-5-1.json.123.tmp", ".panic-3.1.2.tmp"}) {
    test::write_file(dir / name, "x");
  }
  fs::create_directory(dir / "stash-dir");
  test::write_file(dir / std::string("panic-\xff.txt"), "x");
  std::vector<std::string> listed;
  for (const auto& path : scan_crash_stash(dir.path())) {
    EXPECT_EQ(path.parent_path(), dir.path());
    listed.push_back(path.filename());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"panic-", "panic-1.txt", "stash-5-0.json", "stash-dir"}));
  EXPECT_TRUE(scan_crash_stash(dir / "missing").empty());
}

TEST(CrashFolder, AReaderBesideAWriterNeverMeetsHalfARecord) {
  test::TempDir dir;
  set_app_errors_dir(dir.path().string());
  const fs::path folder = dir / "app-errors";
  constexpr int kStashes = 2000;

  // The reader opens every crash file the moment its name appears in the folder (a file
  // created there, or one renamed into place), as a drain running at that instant would.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  int unreadable = 0;
  int read = 0;
  std::atomic<bool> writer_done{false};
  std::thread reader([&] {
    alignas(struct inotify_event) char buffer[64 * 1024];
    // Spinning rather than sleeping in poll: a file created in place is read while its
    // writer is still between creating it and filling it. It stops once every record is
    // read, or once the writer is done and no event is left, however slow the disk.
    while (read + unreadable < kStashes) {
      const bool done = writer_done.load();
      const ssize_t length = ::read(watch, buffer, sizeof buffer);
      if (length <= 0) {
        if (done) break;
        continue;
      }
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.starts_with("stash-")) continue;
        std::ifstream in(folder / name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read_stashed(text)) {
          ++read;
        } else {
          ++unreadable;
        }
      }
    }
  });
  // Every hundredth record is large enough that writing it takes a while.
  const std::string large(4 * 1024 * 1024, 'r');
  int failed = 0;
  for (int i = 0; i < kStashes; ++i) {
    const std::string message = (i % 100 == 0 ? large : "record ") + std::to_string(i);
    if (!stash_app_error(stash_context(), stash_occurrence(message))) ++failed;
  }
  writer_done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  ::close(watch);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(read, kStashes);
  // Only the finished records are there; no temporary was left behind.
  const auto names = names_in(folder);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kStashes));
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("stash-"); }));
}

}  // namespace
}  // namespace vantrel::supervisor::errors
