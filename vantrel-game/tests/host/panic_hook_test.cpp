#include "game/host/panic_hook.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/reporting/app_error/report_records.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/errors/drain_crash_stash.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

struct PanicRun {
  int wait_status = 0;
  std::string err;
};

PanicRun run_panic_child(const std::string& base, const std::string& message, int installs,
                         std::optional<std::string> place = std::nullopt) {
  supervisor::ChildCommand command;
  command.program = std::string(VANTREL_TEST_PROGRAMS) + "/panic_child";
  command.args = {base, message, std::to_string(installs)};
  if (place) command.args.push_back(*place);
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto output = supervisor::capture_output(command);
  EXPECT_TRUE(output);
  if (!output) return {};
  return PanicRun{output->wait_status, output->stderr_text};
}

std::vector<std::string> panic_files(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(PanicHook, LeavesAPanicFileAndRunsThePreviousHandler) {
  test::TempDir dir;
  const std::int64_t before = seconds_now();
  const auto run = run_panic_child((dir / "crashes").string(), "boom", 1);
  const std::int64_t after = seconds_now();
  ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.wait_status;
  EXPECT_EQ(WTERMSIG(run.wait_status), SIGABRT);
  EXPECT_EQ(count_of(run.err, "Fatal internal error: boom (at src/a:7)"), 1u) << run.err;

  const auto files = panic_files(dir / "crashes" / "app-errors");
  ASSERT_EQ(files.size(), 1u);
  const std::int64_t seconds = std::stoll(files[0].substr(6));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(files[0], fmt::format("panic-{}.txt", seconds));
  const std::string text = test::read_file(dir / "crashes" / "app-errors" / files[0]);
  EXPECT_TRUE(text.starts_with("boom (at src/a:7)\n\nbacktrace:\n 0# ")) << text;
  EXPECT_NE(text.find("main"), std::string::npos) << text;
}

TEST(PanicHook, WithoutTextOrFolder) {
  test::TempDir dir;
  const auto unknown = run_panic_child((dir / "crashes").string(), "-", 1);
  ASSERT_TRUE(WIFSIGNALED(unknown.wait_status));
  const auto files = panic_files(dir / "crashes" / "app-errors");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(test::read_file(dir / "crashes" / "app-errors" / files[0]).starts_with("unknown panic (at src/a:7)\n\n"));

  // No crash folder: nothing written, the previous handler still reports.
  const auto no_folder = run_panic_child("-", "boom", 1);
  ASSERT_TRUE(WIFSIGNALED(no_folder.wait_status));
  EXPECT_EQ(WTERMSIG(no_folder.wait_status), SIGABRT);
  EXPECT_EQ(count_of(no_folder.err, "Fatal internal error: boom"), 1u);
}

TEST(PanicHook, InstallingTwiceWritesOneFileAndReportsOnce) {
  test::TempDir dir;
  const auto run = run_panic_child((dir / "c").string(), "twice", 2);
  ASSERT_TRUE(WIFSIGNALED(run.wait_status));
  EXPECT_EQ(count_of(run.err, "Fatal internal error: twice"), 1u) << run.err;
  EXPECT_EQ(panic_files(dir / "c" / "app-errors").size(), 1u);
}

TEST(PanicHook, PanicsOfOneSecondKeepEveryFile) {
  test::TempDir dir;
  const fs::path folder = dir / "c" / "app-errors";
  fs::create_directories(folder);
  // Names of this second and the next two are taken already: the child's panic, whenever
  // within them it falls, must move past them and leave the old files alone.
  const std::int64_t now = seconds_now();
  for (std::int64_t s = now; s < now + 3; ++s) test::write_file(folder / fmt::format("panic-{}.txt", s), "old");
  const auto first = run_panic_child((dir / "c").string(), "first", 1);
  const auto second = run_panic_child((dir / "c").string(), "second", 1);
  ASSERT_TRUE(WIFSIGNALED(first.wait_status));
  ASSERT_TRUE(WIFSIGNALED(second.wait_status));

  const auto files = panic_files(folder);
  ASSERT_EQ(files.size(), 5u);
  std::size_t old = 0, first_files = 0, second_files = 0;
  for (const auto& name : files) {
    ASSERT_TRUE(name.starts_with("panic-") && name.ends_with(".txt")) << name;
    const std::string text = test::read_file(folder / name);
    old += text == "old";
    first_files += text.starts_with("first (at src/a:7)");
    second_files += text.starts_with("second (at src/a:7)");
  }
  EXPECT_EQ(old, 3u);
  EXPECT_EQ(first_files, 1u);
  EXPECT_EQ(second_files, 1u);
}

// The same panic raised in two places of the code: the host's own panic files, drained
// and throttled as the report sender does it, keep the places apart. The panic
// machinery's frames (the same in every panic) and line numbers decide nothing, so a
// second panic from the first place is the one the throttle holds back.
TEST(PanicHook, PanicsFromTwoPlacesAreReportedApartAndRepeatsAreHeld) {
  test::TempDir dir;
  const std::string base = (dir / "crashes").string();
  for (const char* place : {"saving", "loading", "saving"}) {
    const auto run = run_panic_child(base, "failed to spawn thread", 1, place);
    ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << place << ": " << run.err;
  }
  ASSERT_EQ(panic_files(dir / "crashes" / "app-errors").size(), 3u);

  (void)supervisor::errors::set_app_errors_dir(base);
  core::reporting::Context context;
  context.device_id = "device-1";
  context.session = "host-1";
  context.platform = "linux";
  context.app_version = "0.1.0";
  const nlohmann::json drained = supervisor::errors::drain_crash_stash(context);
  EXPECT_EQ(drained["found"], 3);
  ASSERT_EQ(drained["requests"].size(), 2u) << drained.dump(2);
  std::vector<std::string> signatures;
  for (const auto& request : drained["requests"]) {
    signatures.push_back(request["body"]["signature"].get<std::string>());
    EXPECT_EQ(request["body"]["fingerprint"].get<std::string>().size(), 16u);
  }
  EXPECT_NE(drained["requests"][0]["body"]["fingerprint"], drained["requests"][1]["body"]["fingerprint"]);
  // Each report starts at the function that raised the panic, named by its file.
  std::sort(signatures.begin(), signatures.end());
  EXPECT_TRUE(signatures[0].starts_with("panic_child.cpp:(anonymous namespace)::panic_while_loading < "))
      << signatures[0];
  EXPECT_TRUE(signatures[1].starts_with("panic_child.cpp:(anonymous namespace)::panic_while_saving < "))
      << signatures[1];
}

}  // namespace
}  // namespace vantrel::game::host
