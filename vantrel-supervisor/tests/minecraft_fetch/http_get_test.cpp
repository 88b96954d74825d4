#include "supervisor/minecraft_fetch/http_get.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <span>

#include "supervisor/minecraft_fetch/download_client.hpp"
#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using test::FixtureReply;
using test::FixtureRequest;

const std::vector<std::chrono::milliseconds> kTablePauses{2000ms, 5000ms, 10000ms};

std::string unreachable(std::string_view host) {
  return std::string(host) + " could not be reached. Check your internet connection and try again.";
}

class HttpGet : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::PauseRecorder pauses;
  test::HttpFixture tls{test::shared_test_ca().server};
  std::string host = "files.example.test:" + std::to_string(tls.port());
  std::string url(std::string_view path) { return tls.url(path, "files.example.test"); }
};

TEST_F(HttpGet, EveryFailureIsRetriedFourTimesWithTheSamePauses) {
  tls.route("/missing", [](const FixtureRequest&) { return FixtureReply::text(404, "not here"); });
  tls.route("/html", [](const FixtureRequest&) { return FixtureReply::text(200, "<html>hi</html>", "text/html"); });
  tls.route("/two", [](const FixtureRequest&) { return FixtureReply::text(200, "{\"a\":1} {\"b\":2}"); });
  tls.route("/trailing", [](const FixtureRequest&) { return FixtureReply::text(200, "[1] x"); });
  for (const char* path : {"/missing", "/html", "/two", "/trailing"}) {
    auto before = pauses.pauses().size();
    auto value = http_get_json(url(path), {});
    ASSERT_FALSE(value.has_value()) << path;
    EXPECT_EQ(value.error(), unreachable(host)) << path;
    EXPECT_EQ(tls.requests_to(path).size(), 4u) << path;
    auto all = pauses.pauses();
    EXPECT_EQ(std::vector(all.begin() + static_cast<long>(before), all.end()), kTablePauses) << path;
  }
}

TEST_F(HttpGet, TextTakesWhatJsonRefusesAndRepairsItsEncoding) {
  tls.route("/html",
            [](const FixtureRequest&) { return FixtureReply::text(200, "<html>caf\xE9</html>", "text/html"); });
  EXPECT_EQ(http_get_text(url("/html"), {}), "<html>caf\xEF\xBF\xBD</html>");
  EXPECT_EQ(tls.requests_to("/html").size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
}

TEST_F(HttpGet, RecoversOnALaterAttempt) {
  std::atomic<int> calls{0};
  tls.route("/doc", [&](const FixtureRequest&) {
    return ++calls < 3 ? FixtureReply::text(503, "busy") : FixtureReply::text(200, "{\"ok\": true}\n");
  });
  auto value = http_get_json(url("/doc"), {});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["ok"], true);
  EXPECT_EQ(pauses.pauses(), (std::vector<std::chrono::milliseconds>{2000ms, 5000ms}));
}

TEST_F(HttpGet, RedirectsAreFollowedAndAnUnfollowedOneIsABody) {
  tls.route("/old", [](const FixtureRequest&) { return FixtureReply::redirect(301, "/new"); });
  tls.route("/new", [](const FixtureRequest&) { return FixtureReply::text(200, "[1,2]"); });
  tls.route("/odd", [](const FixtureRequest&) { return FixtureReply::text(300, "choices"); });
  EXPECT_EQ(http_get_json(url("/old"), {}).value_or(nullptr), nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(http_get_text(url("/odd"), {}), "choices");
}

TEST_F(HttpGet, PlainHttpIsNeverFetched) {
  test::HttpFixture plain;
  plain.route("/doc", [](const FixtureRequest&) { return FixtureReply::text(200, "{}"); });
  auto value = http_get_json(plain.url("/doc"), {});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), unreachable("127.0.0.1:" + std::to_string(plain.port())));
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(pauses.pauses(), kTablePauses);
}

TEST_F(HttpGet, AStopAfterAFailureEndsAtOnce) {
  tls.route("/missing", [](const FixtureRequest&) { return FixtureReply::text(404, "no"); });
  int asked = 0;
  auto value = http_get_text(url("/missing"), [&] {
    ++asked;
    return true;
  });
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), unreachable(host));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tls.requests_to("/missing").size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
}

TEST_F(HttpGet, AStopEndsAStalledBodyAtOnce) {
  std::atomic<bool> stop{false};
  tls.route("/stalled", [&](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "{\"complete\": true}");
    reply.stall_after = 5;
    stop = true;
    return reply;
  });
  auto value = http_get_json(url("/stalled"), [&] { return stop.load(); });
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), unreachable(host));
  EXPECT_EQ(tls.requests_to("/stalled").size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
}

TEST_F(HttpGet, DocumentsPastTheirCapAreRefusedAtOnce) {
  constexpr std::uint64_t kCap = 32 * 1024 * 1024;
  // An empty JSON array padded with spaces to `size` bytes, made piece by piece.
  auto padded = [](std::uint64_t size, FixtureReply::Framing framing) {
    FixtureReply reply;
    reply.body.size = size;
    reply.body.fill = [size](std::uint64_t offset, std::span<char> out) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t at = offset + i;
        out[i] = at == 0 ? '[' : at + 1 == size ? ']' : ' ';
      }
    };
    reply.framing = framing;
    return reply;
  };
  tls.route("/declared", [&](const FixtureRequest&) { return padded(kCap + 1, FixtureReply::Framing::length); });
  tls.route("/chunked", [&](const FixtureRequest&) { return padded(kCap + 1, FixtureReply::Framing::chunked); });
  tls.route("/exact", [&](const FixtureRequest&) { return padded(kCap, FixtureReply::Framing::chunked); });
  auto client = download_client(DownloadClientKind::https_only);
  ASSERT_TRUE(client.has_value());
  auto refused = [&](std::string_view path) {
    return std::unexpected("The answer from " + host + std::string(path) + " is larger than Vantrel can read (32 MB).");
  };
  // A declared length past the cap is refused before the body is read; a body sent in chunks
  // once one byte past the cap has come.
  EXPECT_EQ(http_get_json(url("/declared"), {}), refused("/declared"));
  EXPECT_EQ(http_get_text(url("/declared"), {}), refused("/declared"));
  EXPECT_EQ(wait_response(**client, build_get_request(url("/declared")), {}), refused("/declared"));
  EXPECT_EQ(http_get_json(url("/chunked"), {}), refused("/chunked"));
  EXPECT_EQ(wait_response(**client, build_get_request(url("/chunked")), {}), refused("/chunked"));
  EXPECT_EQ(tls.requests_to("/declared").size(), 3u);
  EXPECT_EQ(tls.requests_to("/chunked").size(), 2u);
  EXPECT_TRUE(pauses.pauses().empty());
  EXPECT_EQ(http_get_json(url("/exact"), {}), nlohmann::json::array());
}

TEST_F(HttpGet, MessagesNameTheAddressAsGiven) {
  EXPECT_EQ(http_get_text("meta.example.com/v1/list", {}).error(), unreachable("meta.example.com/v1/list"));
  EXPECT_EQ(http_get_text("https://user:pw@localhost:1/x", {}).error(), unreachable("localhost:1"));
}

TEST(HttpGetSlow, ABodyThatStallsPastTheWaitIsRetried) {
  test::TestNetworkScope network;
  test::PauseRecorder pauses([](HttpTiming& t) { t.download_wait = 1500ms; });
  test::HttpFixture tls{test::shared_test_ca().server};
  std::atomic<int> calls{0};
  tls.route("/doc", [&](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "{\"complete\": true}");
    if (++calls == 1) reply.stall_after = 5;
    return reply;
  });
  auto value = http_get_json(tls.url("/doc"), {});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(calls.load(), 2);
}

// Puts the timing in force back when a test ends, however it ends.
class HttpTimingRestorer {
 public:
  HttpTimingRestorer() : saved_(http_timing()) {}
  ~HttpTimingRestorer() { set_http_timing(saved_); }
  HttpTimingRestorer(const HttpTimingRestorer&) = delete;
  HttpTimingRestorer& operator=(const HttpTimingRestorer&) = delete;

 private:
  HttpTiming saved_;
};

// Without a recorder the pauses are really slept. The program's pauses are 2, 5 and 10 s;
// the run sleeps shortened ones, so that the test shows the sleeping without its length.
TEST(HttpGetSlow, SleepsTheRealPausesBetweenAttempts) {
  EXPECT_EQ(http_timing().retry_pauses, (std::array<std::chrono::milliseconds, 3>{2s, 5s, 10s}));
  HttpTimingRestorer restore;
  HttpTiming shorter = http_timing();
  shorter.retry_pauses = {100ms, 200ms, 300ms};
  set_http_timing(shorter);

  test::TestNetworkScope network;
  test::HttpFixture tls{test::shared_test_ca().server};
  tls.route("/missing", [](const FixtureRequest&) { return FixtureReply::text(404, "no"); });
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(http_get_text(tls.url("/missing"), {}).has_value());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 600ms);
  EXPECT_EQ(tls.requests_to("/missing").size(), 4u);
}

TEST_F(HttpGet, APublishedFileIsTextOrMissingOnlyOnA404) {
  const std::vector<std::string> hosts{host};
  tls.route("/a.jar.sha1", [](const FixtureRequest&) { return FixtureReply::text(200, "abc  a.jar\n"); });
  tls.route("/busy.sha1", [](const FixtureRequest&) { return FixtureReply::text(503, "busy"); });
  tls.route("/away.sha1", [this](const FixtureRequest&) {
    return FixtureReply::redirect(302, tls.url("/a.jar.sha1", "mirror.example.test"));
  });

  auto published = http_get_text_unless_missing(url("/a.jar.sha1"), {}, hosts);
  ASSERT_TRUE(published.has_value()) << published.error();
  EXPECT_EQ(*published, std::optional<std::string>("abc  a.jar\n"));
  // A 404 is an answer, at once.
  auto missing = http_get_text_unless_missing(url("/none.sha1"), {}, hosts);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(tls.requests_to("/none.sha1").size(), 1u);
  EXPECT_TRUE(pauses.pauses().empty());
  // Anything else is a failure after the usual tries.
  EXPECT_EQ(http_get_text_unless_missing(url("/busy.sha1"), {}, hosts).error(), unreachable(host));
  EXPECT_EQ(tls.requests_to("/busy.sha1").size(), 4u);
  // A redirect off the hosts is never followed, nor an address off them fetched.
  EXPECT_EQ(http_get_text_unless_missing(url("/away.sha1"), {}, hosts).error(), unreachable(host));
  EXPECT_EQ(tls.requests_to("/a.jar.sha1").size(), 1u);
  const std::string mirror = "mirror.example.test:" + std::to_string(tls.port());
  EXPECT_EQ(http_get_text_unless_missing(tls.url("/a.jar.sha1", "mirror.example.test"), {}, hosts).error(),
            unreachable(mirror));
  EXPECT_EQ(tls.requests_to("/a.jar.sha1").size(), 1u);
}

}  // namespace
}  // namespace vantrel::supervisor
