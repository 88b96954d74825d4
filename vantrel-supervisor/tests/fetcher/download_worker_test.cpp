#include "supervisor/fetcher/download_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "supervisor/fetcher/digest.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using test::FixtureBody;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::uint64_t MiB = 1024 * 1024;

// A fetch request whose progress reports are kept and whose stop flag a test can raise.
struct RecordingRequest {
  std::mutex lock;  // guards reports
  std::vector<fetch_progress::Bytes> reports;
  std::atomic<bool> stop{false};
  std::atomic<int> stop_questions{0};
  FetchRequest request;

  RecordingRequest() {
    request.progress = [this](const FetchProgress& p) {
      std::lock_guard guard(lock);
      reports.push_back(std::get<fetch_progress::Bytes>(p));
    };
    request.stop_check = [this] {
      ++stop_questions;
      return stop.load();
    };
  }
  std::vector<fetch_progress::Bytes> taken() {
    std::lock_guard guard(lock);
    return reports;
  }
};

class DownloadWorker : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::TempDir dir;
  test::HttpFixture files{test::shared_test_ca().server};
  std::filesystem::path part = dir / ".download.part";
  RecordingRequest rec;
  std::string label = "files.example.test:" + std::to_string(files.port());

  std::string url(std::string_view path) { return files.url(path, "files.example.test"); }
  void serve(std::string path, FixtureBody body) {
    files.route(std::move(path), [body](const FixtureRequest& r) { return test::ranged_reply(body, r); });
  }
  std::expected<void, std::string> download(std::string_view address, std::optional<std::uint64_t> expected = {},
                                            std::optional<std::uint64_t> limit = {},
                                            std::optional<std::string_view> site = {}) {
    return download_worker(address, part, expected, limit, site, rec.request);
  }
};

TEST_F(DownloadWorker, AnInterruptedDownloadResumesFromItsPartFile) {
  const FixtureBody body = FixtureBody::pattern(10 * MiB);
  std::atomic<int> calls{0};
  files.route("/game.zip", [&](const FixtureRequest& r) {
    FixtureReply reply = test::ranged_reply(body, r);
    if (++calls == 1) reply.cut_after = 6 * MiB;
    return reply;
  });
  auto first = download(url("/game.zip"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "the download from " + label + " ended before the whole file arrived. Trying again usually fixes this.");
  EXPECT_EQ(std::filesystem::file_size(part), 6 * MiB);

  auto second = download(url("/game.zip"));
  ASSERT_TRUE(second.has_value()) << second.error();
  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("range"), std::nullopt);
  EXPECT_EQ(seen[1].header("range"), "bytes=6291456-");
  EXPECT_EQ(seen[1].header("user-agent"), std::nullopt);
  test::write_file(dir / "reference", body.all());
  EXPECT_EQ(file_sha256_hex(part), file_sha256_hex(dir / "reference"));
  auto reports = rec.taken();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().phase, "download");
  EXPECT_EQ(reports.back().received, 10 * MiB);
  EXPECT_EQ(reports.back().total, 10 * MiB);
}

TEST_F(DownloadWorker, ReportsProgressEveryFourMebibytesAndAtTheEnd) {
  serve("/3", FixtureBody::pattern(3 * MiB));
  serve("/9", FixtureBody::pattern(9 * MiB));
  ASSERT_TRUE(download(url("/3")).has_value());
  auto three = rec.taken();
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].received, 3 * MiB);
  EXPECT_EQ(three[0].total, 3 * MiB);

  std::filesystem::remove(part);
  rec.reports.clear();
  ASSERT_TRUE(download(url("/9")).has_value());
  auto nine = rec.taken();
  ASSERT_EQ(nine.size(), 3u);
  EXPECT_GE(nine[0].received, 4 * MiB);
  EXPECT_LT(nine[0].received, 5 * MiB);
  EXPECT_GE(nine[1].received, 8 * MiB);
  EXPECT_LT(nine[1].received, 9 * MiB);
  EXPECT_EQ(nine[2].received, 9 * MiB);
  for (const auto& r : nine) EXPECT_EQ(r.total, 9 * MiB);
}

TEST_F(DownloadWorker, WithoutADeclaredLengthTheTotalIsTheExpectedSize) {
  files.route("/chunked", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = FixtureBody::pattern(1000);
    reply.framing = FixtureReply::Framing::chunked;
    return reply;
  });
  ASSERT_TRUE(download(url("/chunked"), 1000).has_value());
  auto reports = rec.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].total, 1000u);

  std::filesystem::remove(part);
  rec.reports.clear();
  ASSERT_TRUE(download(url("/chunked")).has_value());
  EXPECT_EQ(rec.taken().at(0).total, std::nullopt);
}

TEST_F(DownloadWorker, APartFileOfTheExpectedSizeIsAlreadyDone) {
  serve("/game.zip", FixtureBody::pattern(1000));
  test::write_file(part, std::string(1000, 'x'));
  ASSERT_TRUE(download(url("/game.zip"), 1000).has_value());
  EXPECT_TRUE(files.requests().empty());
  EXPECT_TRUE(rec.taken().empty());
}

TEST_F(DownloadWorker, APartFileLargerThanExpectedStartsOver) {
  const FixtureBody body = FixtureBody::pattern(1000);
  serve("/game.zip", body);
  test::write_file(part, std::string(1500, 'x'));
  ASSERT_TRUE(download(url("/game.zip"), 1000).has_value());
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].header("range"), std::nullopt);
  EXPECT_EQ(test::read_file(part), body.all());
}

TEST_F(DownloadWorker, AServerThatIgnoresTheRangeRewritesThePartFile) {
  const FixtureBody body = FixtureBody::pattern(5000);
  files.route("/game.zip", [&](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = body;
    return reply;
  });
  test::write_file(part, std::string(3000, 'x'));
  ASSERT_TRUE(download(url("/game.zip")).has_value());
  EXPECT_EQ(files.requests()[0].header("range"), "bytes=3000-");
  EXPECT_EQ(test::read_file(part), body.all());
  EXPECT_EQ(rec.taken().back().received, 5000u);
}

TEST_F(DownloadWorker, ACompletePartFileOfUnknownSizeIsHandedBackForChecking) {
  const FixtureBody body = FixtureBody::pattern(4000);
  serve("/game.zip", body);
  test::write_file(part, body.all());
  auto done = download(url("/game.zip"));
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].header("range"), "bytes=4000-");
  EXPECT_EQ(test::read_file(part), body.all());
}

TEST_F(DownloadWorker, FailuresBeforeTheBodyLeaveThePartFileAlone) {
  files.route("/missing", [](const FixtureRequest&) { return FixtureReply::text(404, "no"); });
  test::write_file(part, "abc");
  auto missing = download(url("/missing"));
  EXPECT_EQ(missing.error(), label + " did not have the file Vantrel asked for.");
  auto unreachable = download("https://127.0.0.1:1/game.zip");
  EXPECT_EQ(unreachable.error(), "Vantrel could not reach 127.0.0.1:1.");
  EXPECT_EQ(test::read_file(part), "abc");
}

TEST_F(DownloadWorker, AnAnswerPastTheSizeLimitIsRefusedAndRemoved) {
  serve("/game.zip", FixtureBody::pattern(2 * MiB));
  auto done = download(url("/game.zip"), std::nullopt, 1 * MiB);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), label + " sent more than the file Vantrel asked for, so Vantrel has stopped the download.");
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(DownloadWorker, ASiteHoldsEveryRedirect) {
  test::HttpFixture mirror{test::shared_test_ca().server};
  serve("/hop/0", FixtureBody::pattern(100));
  mirror.route("/game.zip", [](const FixtureRequest&) { return FixtureReply::text(200, "mirror"); });
  for (int n = 1; n <= 10; ++n) {
    files.route("/hop/" + std::to_string(n),
                [n](const FixtureRequest&) { return FixtureReply::redirect(302, "/hop/" + std::to_string(n - 1)); });
  }
  files.route("/away", [&](const FixtureRequest&) {
    return FixtureReply::redirect(302, mirror.url("/game.zip", "mirror.example.test"));
  });
  const std::string site = url("/");
  const std::string off_site =
      label + " tried to send this download somewhere other than its own site, so Vantrel has not followed it.";

  auto nine = download(url("/hop/9"), std::nullopt, std::nullopt, site);
  EXPECT_TRUE(nine.has_value()) << nine.error();
  std::filesystem::remove(part);
  EXPECT_EQ(download(url("/hop/10"), std::nullopt, std::nullopt, site).error(), off_site);
  EXPECT_EQ(download(url("/away"), std::nullopt, std::nullopt, site).error(), off_site);
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(part));

  // Without a site, both are followed.
  EXPECT_TRUE(download(url("/hop/10")).has_value());
  std::filesystem::remove(part);
  EXPECT_TRUE(download(url("/away")).has_value());
  EXPECT_EQ(test::read_file(part), "mirror");
}

TEST_F(DownloadWorker, AStopEndsAStalledTransferAndTheNextAttemptResumes) {
  const FixtureBody body = FixtureBody::pattern(3 * MiB);
  std::atomic<int> calls{0};
  files.route("/game.zip", [&](const FixtureRequest& r) {
    FixtureReply reply = test::ranged_reply(body, r);
    if (++calls == 1) reply.stall_after = 1 * MiB;
    return reply;
  });
  std::chrono::steady_clock::time_point raised;
  int asked_while_stalled = 0;
  std::thread stopper([&] {
    // Let the transfer reach the stall first.
    for (int i = 0; i < 600 && !(std::filesystem::exists(part) && std::filesystem::file_size(part) == 1 * MiB); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // While nothing arrives the stop is still asked about, again and again: wait for three
    // questions (a loaded machine may space them out), then raise it.
    int before = rec.stop_questions.load();
    for (int i = 0; i < 600 && rec.stop_questions.load() - before < 3; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    asked_while_stalled = rec.stop_questions.load() - before;
    raised = std::chrono::steady_clock::now();
    rec.stop = true;
  });
  auto done = download(url("/game.zip"));
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the download was stopped.");
  // Asked again and again while nothing arrives, and ended soon after the stop (at once on
  // a quiet machine; the bound leaves room for a loaded one).
  EXPECT_GE(asked_while_stalled, 3);
  EXPECT_LT(ended - raised, 10s);
  EXPECT_EQ(std::filesystem::file_size(part), 1 * MiB);

  rec.stop = false;
  ASSERT_TRUE(download(url("/game.zip")).has_value());
  EXPECT_EQ(files.requests().back().header("range"), "bytes=1048576-");
  EXPECT_EQ(test::read_file(part), body.all());
}

TEST_F(DownloadWorker, PlainHttpIsAllowed) {
  test::HttpFixture plain;
  plain.route("/game.zip", [](const FixtureRequest&) { return FixtureReply::text(200, "zip"); });
  ASSERT_TRUE(download(plain.url("/game.zip")).has_value());
  EXPECT_EQ(test::read_file(part), "zip");
}

}  // namespace
}  // namespace vantrel::supervisor
