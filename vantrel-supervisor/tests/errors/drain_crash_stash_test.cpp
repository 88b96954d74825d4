#include "supervisor/errors/drain_crash_stash.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

#include "core/json/write.hpp"
#include "core/reporting/app_error/throttle.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/errors/stashed.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::errors {
namespace {

namespace fs = std::filesystem;
using core::reporting::Context;
using core::reporting::Occurrence;

Context fallback_context() {
  Context c;
  c.device_id = "fallback-device";
  c.session = "host-9";
  c.platform = "linux";
  c.app_version = "0.1.0";
  c.api_url = "https://api.example.test";
  return c;
}

// Each test starts with its own crash folder and a throttle that has seen nothing.
class CrashDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_errors_dir(dir_.path().string());
    auto& throttle = core::reporting::process_throttle();
    std::lock_guard guard(throttle.lock);
    throttle.state = {};
  }

  [[nodiscard]] fs::path folder() const { return dir_ / "app-errors"; }
  void put(const std::string& name, std::string_view text) const { test::write_file(folder() / name, text); }
  [[nodiscard]] bool empty() const { return fs::is_empty(folder()); }

  test::TempDir dir_;
};

std::string stash_text(std::optional<Context> context, std::string message) {
  Stashed s;
  s.context = std::move(context);
  s.occurrence.message = std::move(message);
  s.occurrence.at_ms = 1000;
  return write_stashed(s);
}

TEST_F(CrashDrain, NothingToDrain) {
  EXPECT_EQ(core::json::write_compact(drain_crash_stash(fallback_context())), R"({"found":0,"requests":[]})");
  put("notes.txt", "keep me");
  EXPECT_EQ(core::json::write_compact(drain_crash_stash(fallback_context())), R"({"found":0,"requests":[]})");
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
}

TEST_F(CrashDrain, ReportsTheFirstFiveInNameOrderAndEmptiesTheFolder) {
  put("stash-1-0.json", stash_text(std::nullopt, "stash one"));
  put("panic-9.txt", "nine (at a:1)\n\nbacktrace:\n 0# x\n");
  put("panic-10.txt", "ten (at a:1)\n\nbacktrace:\n 0# x\n");
  put("stash-2-1.json", stash_text(fallback_context(), "stash two"));
  put("stash-3-2.json", stash_text(std::nullopt, "stash three"));
  put("stash-4-3.json", stash_text(std::nullopt, "stash four"));
  put("stash-5-4.json", stash_text(std::nullopt, "stash five"));

  const auto result = drain_crash_stash(fallback_context());
  EXPECT_EQ(result["found"], 7);
  std::vector<std::string> messages;
  for (const auto& request : result["requests"]) {
    EXPECT_EQ(request["path"], "/api/app-error/");
    EXPECT_EQ(request["method"], "post");
    EXPECT_EQ(request["auth"], "device");
    messages.push_back(request["body"]["message"]);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"ten (at a:1)", "nine (at a:1)", "stash one", "stash two", "stash three"}));
  EXPECT_TRUE(empty());
}

TEST_F(CrashDrain, PanicFileBecomesAFatalNativeOccurrence) {
  put("panic-1700000000.txt", "boom (at src/main:12)\n\nbacktrace:\n   0: main\n");
  const auto result = drain_crash_stash(fallback_context());
  ASSERT_EQ(result["requests"].size(), 1u);
  const auto& body = result["requests"][0]["body"];
  EXPECT_EQ(body["message"], "boom (at src/main:12)");
  EXPECT_EQ(body["location"], "src/main:12");
  EXPECT_EQ(body["stack"], "0: main");
  EXPECT_EQ(body["lastSeenMs"], 1700000000000);
  EXPECT_EQ(body["kind"], "panic");
  EXPECT_EQ(body["source"], "native");
  EXPECT_EQ(body["severity"], "fatal");
  EXPECT_EQ(body["device"], "fallback-device");
  EXPECT_EQ(body["session"], "host-9");
  EXPECT_TRUE(empty());
}

TEST(PanicFileOccurrence, LocationMessageAndTime) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::optional<std::string> location;
    std::optional<std::string> stack;
  };
  const Case cases[] = {
      {"boom (at C:12)", "boom (at C:12)", "C:12", std::nullopt},
      {"boom (at my file:3)", "boom (at my file:3)", std::nullopt, std::nullopt},
      {"boom (at file:)", "boom (at file:)", std::nullopt, std::nullopt},
      {"boom (at :12)", "boom (at :12)", std::nullopt, std::nullopt},
      {"boom (at file:12a)", "boom (at file:12a)", std::nullopt, std::nullopt},
      {"boom (at file:12", "boom (at file:12", std::nullopt, std::nullopt},
      {"x (at a:1) (at src/b.cpp:7)", "x (at a:1) (at src/b.cpp:7)", "src/b.cpp:7", std::nullopt},
      {"  \n whole text \n ", "whole text", std::nullopt, std::nullopt},
      {"m (at f:1)\n\nbacktrace:\n\n", "m (at f:1)", "f:1", ""},
  };
  for (const auto& c : cases) {
    const Occurrence o = panic_file_occurrence("panic-1.txt", c.text);
    EXPECT_EQ(o.message, c.message) << c.text;
    EXPECT_EQ(o.location, c.location) << c.text;
    EXPECT_EQ(o.stack, c.stack) << c.text;
    EXPECT_TRUE(o.extra.empty());
    EXPECT_FALSE(o.http);
  }

  const std::pair<std::string_view, std::int64_t> times[] = {
      {"panic-abc.txt", 0},
      {"panic-.txt", 0},
      {"panic-panic-5.txt.txt", 5000},
      {"panic-+7.txt", 7000},
      {"panic--7.txt", -7000},
      {"panic-+-7.txt", 0},
      {"panic--.txt", 0},
      {"panic-9223372036854775807.txt", std::numeric_limits<std::int64_t>::max()},
      {"panic--9223372036854775808.txt", std::numeric_limits<std::int64_t>::min()},
      {"panic-9223372036854775808.txt", 0},
  };
  for (const auto& [name, ms] : times) EXPECT_EQ(panic_file_occurrence(name, "x").at_ms, ms) << name;
}

TEST_F(CrashDrain, UnreadableAndHeldFilesAreDeletedWithoutARequest) {
  put("stash-1-0.json", "{not json");
  put("stash-1-1.json", "\xff\xfe");
  put("stash-1-2.json", stash_text(std::nullopt, "same fault"));
  put("stash-1-3.json", stash_text(std::nullopt, "same fault"));
  fs::create_directory(folder() / "stash-1-4.json");
  const auto result = drain_crash_stash(fallback_context());
  EXPECT_EQ(result["found"], 5);
  // The second occurrence of the fault is held by the throttle.
  ASSERT_EQ(result["requests"].size(), 1u);
  EXPECT_EQ(result["requests"][0]["body"]["device"], "fallback-device");
  EXPECT_EQ(result["requests"][0]["body"]["suppressed"], 0);
  // A folder cannot be deleted as a file; it is listed again next time.
  EXPECT_EQ((std::vector<fs::path>{folder() / "stash-1-4.json"}), scan_crash_stash(folder()));
}

TEST_F(CrashDrain, StashedContextWinsOverTheFallback) {
  Context own = fallback_context();
  own.device_id = "own-device";
  own.server_id = "srv1";
  put("stash-1-0.json", stash_text(own, "with context"));
  const auto result = drain_crash_stash(fallback_context());
  ASSERT_EQ(result["requests"].size(), 1u);
  EXPECT_EQ(result["requests"][0]["body"]["device"], "own-device");
  EXPECT_EQ(result["requests"][0]["body"]["server"], "srv1");
}

TEST_F(CrashDrain, CollectingKeepsTheFilesThatBecameRequests) {
  put("panic-10.txt", "ten (at a:1)\n\nbacktrace:\n 0# x\n");
  put("stash-1-0.json", "{not json");
  put("stash-1-1.json", stash_text(std::nullopt, "same fault"));
  put("stash-1-2.json", stash_text(std::nullopt, "same fault"));
  put("stash-1-3.json", stash_text(std::nullopt, "third"));
  put("stash-1-4.json", stash_text(std::nullopt, "beyond the fifth"));
  put("stash-1-5.json", stash_text(std::nullopt, "also beyond"));
  put("panic-1.txt", "aged (at a:1)");
  const auto now = std::chrono::system_clock::now();
  const auto eight_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(8 * 24);
  fs::last_write_time(folder() / "panic-1.txt", eight_days_ago);

  const auto held = collect_crash_reports(fallback_context(), now);
  std::vector<std::string> files;
  std::vector<std::string> messages;
  for (const auto& report : held) {
    files.push_back(report.file.filename());
    messages.push_back(report.request["body"]["message"]);
    EXPECT_EQ(report.request["path"], "/api/app-error/");
  }
  // The aged file is gone unsent and takes no place among the first five; the unreadable
  // one, the throttled repeat and those beyond the fifth are deleted.
  EXPECT_EQ(files, (std::vector<std::string>{"panic-10.txt", "stash-1-1.json", "stash-1-3.json"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"ten (at a:1)", "same fault", "third"}));
  EXPECT_EQ(scan_crash_stash(folder()).size(), 3u);
  for (const auto& report : held) EXPECT_TRUE(fs::exists(report.file));
}

TEST(CrashDrainUnset, NoFolderGivesNothing) {
  // A process that never set a crash folder; this test runs alone under CTest.
  if (app_errors_dir()) GTEST_SKIP() << "another test of this process set a crash folder";
  EXPECT_EQ(core::json::write_compact(drain_crash_stash(fallback_context())), R"({"found":0,"requests":[]})");
}

}  // namespace
}  // namespace vantrel::supervisor::errors
