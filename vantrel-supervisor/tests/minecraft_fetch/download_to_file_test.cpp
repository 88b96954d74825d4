#include "supervisor/minecraft_fetch/download_to_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "supervisor/fetcher/digest.hpp"
#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using test::FixtureBody;
using test::FixtureReply;
using test::FixtureRequest;
using Pauses = std::vector<std::chrono::milliseconds>;

const std::string kContent = "server jar bytes\n";
const std::string kSha256 = "5aa2a6d4b31e3a5a1d1fdbf2b1ab9e6d9b2ae8f36b1c4e0c8f2c4e7b5f3c2a11";  // not kContent's

class DownloadToFile : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::PauseRecorder pauses;
  test::TempDir dir;
  test::HttpFixture tls{test::shared_test_ca().server};
  std::string host = "127.0.0.1:" + std::to_string(tls.port());
  std::filesystem::path destination = dir / "server.jar";
  std::filesystem::path part = dir / "server.jar.part";

  std::string digest_of(const std::string& content, DigestKind kind) {
    test::write_file(dir / "reference", content);
    return *file_digest_hex(dir / "reference", kind);
  }
  std::string refused(int status) {
    return host + " refused a download (HTTP " + std::to_string(status) +
           "). Try again -- files already downloaded are kept.";
  }
};

TEST_F(DownloadToFile, WritesThroughAPartFileAndVerifiesTheDigest) {
  tls.route("/server.jar", [](const FixtureRequest&) { return FixtureReply::text(200, kContent); });
  test::write_file(destination, "old jar");
  test::write_file(part, "left from an earlier run, longer than the new file");
  std::string sha256 = digest_of(kContent, DigestKind::sha256);
  for (auto& c : sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto done =
      http_download_to_file(tls.url("/server.jar"), destination, ExpectedDigest{sha256, DigestKind::sha256}, {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination), kContent);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(tls.requests()[0].header("range"), std::nullopt);  // never resumed
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  auto sha1 = http_download_to_file(tls.url("/server.jar"), dir / "again.jar",
                                    ExpectedDigest{digest_of(kContent, DigestKind::sha1), DigestKind::sha1}, {});
  EXPECT_TRUE(sha1.has_value());
}

TEST_F(DownloadToFile, ADigestThatNeverMatchesLeavesTheDestinationAlone) {
  tls.route("/server.jar", [](const FixtureRequest&) { return FixtureReply::text(200, kContent); });
  test::write_file(destination, "old jar");
  auto done =
      http_download_to_file(tls.url("/server.jar"), destination, ExpectedDigest{kSha256, DigestKind::sha256}, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The file downloaded from " + host +
                              " kept arriving damaged (checksum mismatch). Try again -- files already downloaded are "
                              "kept.");
  EXPECT_EQ(tls.requests().size(), 4u);
  EXPECT_EQ(pauses.pauses(), (Pauses{2000ms, 5000ms, 10000ms}));
  EXPECT_EQ(test::read_file(destination), "old jar");
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(DownloadToFile, StatusesDecideBetweenRetryingAndGivingUp) {
  struct Case {
    int status;
    std::size_t attempts;
    std::string message;
  };
  const std::vector<Case> cases{
      {404, 1, host + " does not have a file this needs (HTTP 404)."},
      {403, 1, refused(403)},
      {410, 1, refused(410)},
      {300, 1, refused(300)},
      {429, 4,
       host + " is limiting downloads right now (HTTP 429). Wait a minute, then press Play again -- files already "
              "downloaded are kept."},
      {408, 4, refused(408)},
      {425, 4, refused(425)},
      {500, 4, refused(500)},
      {503, 4, refused(503)},
  };
  for (const auto& c : cases) {
    std::string path = "/status/" + std::to_string(c.status);
    tls.route(path, [status = c.status](const FixtureRequest&) { return FixtureReply::text(status, "no"); });
    auto done = http_download_to_file(tls.url(path), destination, std::nullopt, {});
    ASSERT_FALSE(done.has_value()) << c.status;
    EXPECT_EQ(done.error(), c.message);
    EXPECT_EQ(tls.requests_to(path).size(), c.attempts) << c.status;
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

TEST_F(DownloadToFile, RetryAfterDecidesThePauseUpToThirtySeconds) {
  struct Case {
    std::string retry_after;
    Pauses pauses;
  };
  const std::vector<Case> cases{
      {"120", {30000ms}},
      {"0", {}},
      {" +7\t", {7000ms}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {2000ms}},
      {"99999999999999999999999", {2000ms}},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    tls.route("/busy", [&](const FixtureRequest&) {
      if (++calls == 2) return FixtureReply::text(200, kContent);
      return FixtureReply::text(503, "busy").with_header("Retry-After", c.retry_after);
    });
    auto before = pauses.pauses().size();
    ASSERT_TRUE(http_download_to_file(tls.url("/busy"), destination, std::nullopt, {}).has_value()) << c.retry_after;
    auto all = pauses.pauses();
    EXPECT_EQ(Pauses(all.begin() + static_cast<long>(before), all.end()), c.pauses) << c.retry_after;
  }
}

TEST(RetryAfter, ParsesWholeSecondsStrictly) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases{
      {"120", 120},
      {" 5 ", 5},
      {"+3", 3},
      {"\t0\t", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL},
      {"\xC2\xA0"
       "5",
       std::nullopt},
      {"5\r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

TEST_F(DownloadToFile, AnInterruptedBodyIsRetriedFromTheStart) {
  std::atomic<int> calls{0};
  const FixtureBody body = FixtureBody::pattern(3 << 20);
  tls.route("/big", [&](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = body;
    if (++calls == 1) reply.cut_after = 1 << 20;
    return reply;
  });
  auto done = http_download_to_file(tls.url("/big"), destination, std::nullopt, {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(pauses.pauses(), (Pauses{2000ms}));
  EXPECT_TRUE(test::read_file(destination) == body.all());
}

TEST_F(DownloadToFile, PlainHttpNeedsAnExpectedDigest) {
  test::HttpFixture plain;
  plain.route("/server.jar", [](const FixtureRequest&) { return FixtureReply::text(200, kContent); });
  std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());

  auto without = http_download_to_file(plain.url("/server.jar"), destination, std::nullopt, {});
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), plain_host + " could not be reached. Check your internet connection and try again.");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(pauses.pauses().size(), 3u);

  auto with = http_download_to_file(plain.url("/server.jar"), destination,
                                    ExpectedDigest{digest_of(kContent, DigestKind::sha256), DigestKind::sha256}, {});
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_EQ(test::read_file(destination), kContent);
}

TEST_F(DownloadToFile, AStopDuringTheBodyCancelsAndRemovesThePartFile) {
  tls.route("/big", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = FixtureBody::pattern(8 << 20);
    return reply;
  });
  int asked = 0;
  auto done = http_download_to_file(tls.url("/big"), destination, std::nullopt, [&] { return ++asked > 3; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The download was cancelled.");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_EQ(tls.requests().size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
}

// A server that stops sending half way keeps no stop waiting: the stop ends the wait for
// the next bytes (which would last minutes) as soon as it is asked.
TEST_F(DownloadToFile, AStopEndsAStalledTransferAtOnce) {
  std::atomic<bool> stop{false};
  tls.route("/stalled", [&](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = FixtureBody::pattern(1 << 20);
    reply.stall_after = 1000;
    stop = true;
    return reply;
  });
  auto done = http_download_to_file(tls.url("/stalled"), destination, std::nullopt, [&] { return stop.load(); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The download was cancelled.");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(tls.requests_to("/stalled").size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
}

TEST_F(DownloadToFile, AStopAfterARetryableFailureIsACancellation) {
  tls.route("/busy", [](const FixtureRequest&) { return FixtureReply::text(503, "busy"); });
  auto done = http_download_to_file(tls.url("/busy"), destination, std::nullopt, [] { return true; });
  EXPECT_EQ(done.error(), "The download was cancelled.");
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(DownloadToFile, FailuresToSaveAreFinal) {
  tls.route("/server.jar", [](const FixtureRequest&) { return FixtureReply::text(200, kContent); });
  // The part file cannot be created in a missing folder.
  auto missing = http_download_to_file(tls.url("/server.jar"), dir / "no-folder" / "server.jar", std::nullopt, {});
  EXPECT_EQ(missing.error(), "The download could not be saved: No such file or directory");
  // The final rename cannot replace a folder; the finished part file stays.
  std::filesystem::create_directory(destination);
  test::write_file(destination / "inside", "x");
  auto blocked = http_download_to_file(tls.url("/server.jar"), destination, std::nullopt, {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("The download could not be saved: ")) << blocked.error();
  EXPECT_EQ(test::read_file(part), kContent);
  EXPECT_EQ(tls.requests().size(), 2u);
}

TEST_F(DownloadToFile, KeptOnTheVendorsHostsEveryRedirectStaysThere) {
  const std::string vendor = "files.example.test:" + std::to_string(tls.port());
  const std::string mirror = "mirror.example.test:" + std::to_string(tls.port());
  const std::vector<std::string> hosts{vendor};
  tls.route("/server.jar", [](const FixtureRequest&) { return FixtureReply::text(200, kContent); });
  tls.route("/moved.jar", [this](const FixtureRequest&) {
    return FixtureReply::redirect(302, tls.url("/server.jar", "files.example.test"));
  });
  tls.route("/away.jar", [this](const FixtureRequest&) {
    return FixtureReply::redirect(302, tls.url("/server.jar", "mirror.example.test"));
  });

  ASSERT_TRUE(http_download_to_file(tls.url("/moved.jar", "files.example.test"), destination, std::nullopt, {}, hosts)
                  .has_value());
  EXPECT_EQ(test::read_file(destination), kContent);
  EXPECT_EQ(tls.requests_to("/server.jar").size(), 1u);

  std::filesystem::remove(destination);
  auto away = http_download_to_file(tls.url("/away.jar", "files.example.test"), destination, std::nullopt, {}, hosts);
  EXPECT_EQ(away, std::unexpected(vendor + " could not be reached. Check your internet connection and try again."));
  auto elsewhere =
      http_download_to_file(tls.url("/server.jar", "mirror.example.test"), destination, std::nullopt, {}, hosts);
  EXPECT_EQ(elsewhere,
            std::unexpected(mirror + " could not be reached. Check your internet connection and try again."));
  EXPECT_EQ(tls.requests_to("/server.jar").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_FALSE(std::filesystem::exists(part));

  // With a digest the file is still checked.
  auto damaged = http_download_to_file(tls.url("/server.jar", "files.example.test"), destination,
                                       ExpectedDigest{kSha256, DigestKind::sha256}, {}, hosts);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().find("checksum mismatch") != std::string::npos) << damaged.error();
}

}  // namespace
}  // namespace vantrel::supervisor
