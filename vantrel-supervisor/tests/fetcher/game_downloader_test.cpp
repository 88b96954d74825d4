#include "supervisor/fetcher/game_downloader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A request whose reports are kept in order; `stop_on` raises the stop flag once a
// status line holds that text.
struct Recorder {
  std::mutex lock;  // guards reports
  std::vector<FetchProgress> reports;
  std::atomic<bool> stop{false};
  std::string stop_on;
  FetchRequest request;

  Recorder() {
    request.progress = [this](const FetchProgress& p) {
      std::lock_guard guard(lock);
      reports.push_back(p);
      auto* status = std::get_if<fetch_progress::Status>(&p);
      if (status && !stop_on.empty() && status->message.find(stop_on) != std::string::npos) stop = true;
    };
    request.stop_check = [this] { return stop.load(); };
  }
  std::vector<fetch_progress::SignInShown> sign_ins() {
    std::lock_guard guard(lock);
    std::vector<fetch_progress::SignInShown> out;
    for (const auto& p : reports) {
      if (auto* s = std::get_if<fetch_progress::SignInShown>(&p)) out.push_back(*s);
    }
    return out;
  }
  Lines statuses() {
    std::lock_guard guard(lock);
    Lines out;
    for (const auto& p : reports) {
      if (auto* s = std::get_if<fetch_progress::Status>(&p)) {
        EXPECT_EQ(s->phase, "download");
        out.push_back(s->message);
      }
    }
    return out;
  }
  bool signed_in() {
    std::lock_guard guard(lock);
    for (const auto& p : reports) {
      if (std::holds_alternative<fetch_progress::SignedIn>(p)) return true;
    }
    return false;
  }
};

class GameDownloader : public ::testing::Test {
 protected:
  test::TempDir dir;
  Recorder rec;
  const core::descriptor::SignIn markers{"accounts.example.com/device", "code:"};

  std::expected<Lines, std::string> run(Lines steps, std::optional<core::descriptor::SignIn> sign_in = std::nullopt) {
    return run_game_downloader(test::test_program("fixture_downloader"), steps, dir.path(), sign_in, rec.request);
  }
};

TEST(FillCommandTemplate, ReplacesEveryPlaceholder) {
  const Lines command = {"--out={output}", "{output}:{output}", "{credentials} then {output}", "-plain", "{other}"};
  const Lines expected = {"--out=/rt/game/.download.zip", "/rt/game/.download.zip:/rt/game/.download.zip",
                          "/base/credentials/game.json then /rt/game/.download.zip", "-plain", "{other}"};
  EXPECT_EQ(fill_command_template(command, "/rt/game/.download.zip", "/base/credentials/game.json"), expected);
  EXPECT_EQ(fill_command_template(Lines{}, "/o", "/c"), Lines{});
}

TEST_F(GameDownloader, ReportsEachNewSignInLinkOrCodeOnce) {
  const std::string link = "https://accounts.example.com/device?user_code=AAAA";
  auto lines = run({"--print", "Visit " + link + " to sign in", "--print", "Visit " + link + " to sign in", "--print",
                    "code: AAAA", "--print", "code: AAAA", "--print", "code: BBBB",
                    // The same link printed again, cut short.
                    "--print", "Visit https://accounts.example.com/device", "--print", "done"},
                   markers);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  auto shown = rec.sign_ins();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].url, link);
  EXPECT_EQ(shown[0].code, std::nullopt);
  EXPECT_EQ(shown[1].code, "AAAA");
  EXPECT_EQ(shown[2].url, link);
  EXPECT_EQ(shown[2].code, "BBBB");
  for (const auto& s : shown) EXPECT_EQ(s.expires, std::nullopt);
  EXPECT_TRUE(rec.signed_in());
  EXPECT_EQ(lines->back(), "done");
  EXPECT_EQ(rec.statuses().size(), 7u);
}

TEST_F(GameDownloader, ExitWithoutALinkIsNoSignInAndKeepsTheLastLines) {
  auto lines = run({"--lines", "250", "--stderr", "from stderr", "--cwd"}, markers);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_FALSE(rec.signed_in());
  EXPECT_TRUE(rec.sign_ins().empty());
  ASSERT_EQ(lines->size(), downloader_kept_lines);
  EXPECT_NE(std::find(lines->begin(), lines->end(), "progress 250"), lines->end());
  EXPECT_EQ(std::find(lines->begin(), lines->end(), "progress 1"), lines->end());
  auto statuses = rec.statuses();
  EXPECT_EQ(statuses.size(), 252u);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "from stderr"), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "cwd " + dir.path().string()), statuses.end());
}

TEST_F(GameDownloader, AFailingRunNamesItsLastLine) {
  auto failed = run({"--print", "could not reach the vendor", "--print", "   ", "--exit", "3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the game's downloader stopped with an error: could not reach the vendor");

  auto silent = run({"--exit", "1"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "the game's downloader stopped with an error");
}

TEST_F(GameDownloader, AStopRequestKillsTheProgram) {
  rec.stop_on = "pid ";
  auto stopped = run({"--pid", "--hang"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "the download was stopped.");
  auto pids = test::pids_after(rec.statuses(), "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(test::process_alive(pids[0]));
}

TEST_F(GameDownloader, AQuestionAboutTermsKillsTheProgram) {
  auto refused = run({"--pid", "--print", "Do you accept the terms of use? [y/N]", "--hang"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the game's downloader asked for agreement to terms, which a person has to give themselves. Run the "
            "vendor's downloader yourself once, then try again.");
  auto pids = test::pids_after(rec.statuses(), "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(test::process_alive(pids[0]));
}

TEST_F(GameDownloader, AProgramThatCannotStart) {
  auto failed = run_game_downloader(dir / "missing", {}, dir.path(), std::nullopt, rec.request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Vantrel could not run the game's downloader.");
}

}  // namespace
}  // namespace vantrel::supervisor
