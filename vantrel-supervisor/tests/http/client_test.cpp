#include "supervisor/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_fixture.hpp"

namespace vantrel::supervisor::http {
namespace {

using namespace std::chrono_literals;
using test::FixtureBody;
using test::FixtureReply;
using test::FixtureRequest;
using test::HttpFixture;

std::shared_ptr<Client> make_client(SchemeRule schemes = SchemeRule::http_or_https, RedirectPolicy policy = {}) {
  ClientSettings settings;
  settings.connect_timeout = 10s;
  settings.schemes = schemes;
  settings.redirects = std::move(policy);
  auto client = Client::build(std::move(settings));
  EXPECT_TRUE(client.has_value());
  return *client;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Wait generous() { return Wait::at_most(60s); }

class HttpClient : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  HttpFixture tls{test::shared_test_ca().server};
  HttpFixture other{test::shared_test_ca().server};
  HttpFixture plain;
};

TEST_F(HttpClient, ReachesANamedHostOverTlsAndReusesTheConnection) {
  tls.route("/doc", [](const FixtureRequest&) { return FixtureReply::text(200, "hello"); });
  auto client = make_client(SchemeRule::https_only);
  for (int i = 0; i < 3; ++i) {
    auto response = client->send(get(tls.url("/doc", "files.example.test")), generous());
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("content-type"), "text/plain");
    EXPECT_EQ(response->content_length(), 5u);
    auto body = response->read_all(generous());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "hello");
  }
  EXPECT_EQ(tls.connections(), 1u);
  EXPECT_EQ(tls.requests().front().header("host"), "files.example.test:" + std::to_string(tls.port()));
}

TEST_F(HttpClient, RefusesACertificateItDoesNotTrust) {
  HttpFixture stranger{test::make_test_ca().server};
  stranger.route("/doc", [](const FixtureRequest&) { return FixtureReply::text(200, "hello"); });
  auto response = make_client()->send(get(stranger.url("/doc")), generous());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, SendError::Kind::transport);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(HttpClient, TheTestNetworkRefusesEveryOtherHost) {
  auto response = make_client()->send(get("https://example.com/"), generous());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "example.com is outside the test network");
}

TEST_F(HttpClient, RefusesAddressesAndSchemesItMayNotUse) {
  struct Case {
    std::string url;
    SchemeRule rule;
    std::string text;
  };
  const std::vector<Case> cases{
      {plain.url("/doc"), SchemeRule::https_only, "URL scheme is not allowed"},
      {"ftp://127.0.0.1/doc", SchemeRule::http_or_https, "URL scheme is not allowed"},
      {"/doc", SchemeRule::http_or_https, "the address is not an absolute URL with a host"},
      {"127.0.0.1/doc", SchemeRule::http_or_https, "the address is not an absolute URL with a host"},
  };
  for (const auto& c : cases) {
    auto response = make_client(c.rule)->send(get(c.url), generous());
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_EQ(response.error().kind, SendError::Kind::transport) << c.url;
    EXPECT_EQ(response.error().text, c.text) << c.url;
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpClient, RefusesAHeaderValueThatWouldSplitTheHeader) {
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    Request r = get(plain.url("/doc"));
    r.headers.push_back({"Authorization", "Bearer " + value, true});
    auto response = make_client()->send(r, generous());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, "a header value holds a character that cannot be sent");
  }
  Request tabbed = get(plain.url("/doc"));
  tabbed.headers.push_back({"X-Note", "a\tb", false});
  EXPECT_TRUE(make_client()->send(tabbed, generous()).has_value());
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("x-note"), "a\tb");
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void route_hops(HttpFixture& fixture) {
  fixture.route("/hop/0", [](const FixtureRequest&) { return FixtureReply::text(200, "arrived"); });
  for (int n = 1; n <= 12; ++n) {
    fixture.route("/hop/" + std::to_string(n),
                  [n](const FixtureRequest&) { return FixtureReply::redirect(302, "/hop/" + std::to_string(n - 1)); });
  }
}

TEST_F(HttpClient, FollowsTenRedirectsByDefaultAndRefusesTheEleventh) {
  route_hops(plain);
  auto ten = make_client()->send(get(plain.url("/hop/10")), generous());
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(ten->final_url(), plain.url("/hop/0"));

  auto eleven = make_client()->send(get(plain.url("/hop/11")), generous());
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, SendError::Kind::redirect);
  EXPECT_EQ(eleven.error().text, "too many redirects");
}

TEST_F(HttpClient, FollowsARedirectWhoseBodyNeverArrives) {
  tls.route("/held", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::redirect(302, "/end");
    reply.stall_after = 0;
    return reply;
  });
  tls.route("/end", [](const FixtureRequest&) { return FixtureReply::text(200, "end"); });
  auto response = make_client()->send(get(tls.url("/held", "files.example.test")), generous());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->final_url(), tls.url("/end", "files.example.test"));
}

TEST_F(HttpClient, APolicySeesEveryAddressVisitedSoFar) {
  route_hops(plain);
  std::vector<std::vector<std::string>> seen;
  auto client =
      make_client(SchemeRule::http_or_https, [&](std::string_view target, std::span<const std::string> visited) {
        seen.emplace_back(visited.begin(), visited.end());
        seen.back().emplace_back(target);
        return std::optional<std::string>();
      });
  ASSERT_TRUE(client->send(get(plain.url("/hop/2")), generous()).has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{plain.url("/hop/2"), plain.url("/hop/1")}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{plain.url("/hop/2"), plain.url("/hop/1"), plain.url("/hop/0")}));
}

TEST_F(HttpClient, AnHttpsOnlyClientRefusesARedirectToHttp) {
  plain.route("/doc", [](const FixtureRequest&) { return FixtureReply::text(200, "plain"); });
  tls.route("/down", [&](const FixtureRequest&) { return FixtureReply::redirect(302, plain.url("/doc")); });
  auto response = make_client(SchemeRule::https_only)->send(get(tls.url("/down")), generous());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, SendError::Kind::redirect);
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpClient, SensitiveHeadersStayWithTheirOrigin) {
  tls.route("/same", [](const FixtureRequest&) { return FixtureReply::redirect(307, "/end"); });
  tls.route("/away", [&](const FixtureRequest&) { return FixtureReply::redirect(307, other.url("/end")); });
  tls.route("/end", [](const FixtureRequest&) { return FixtureReply::text(200, "end"); });
  other.route("/end", [](const FixtureRequest&) { return FixtureReply::text(200, "end"); });
  auto client = make_client();
  for (const char* path : {"/same", "/away"}) {
    Request r = get(tls.url(path));
    r.headers.push_back({"Authorization", "Bearer secret", true});
    r.headers.push_back({"X-Plain", "kept", false});
    ASSERT_TRUE(client->send(r, generous()).has_value()) << path;
  }
  auto same = tls.requests_to("/end");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("authorization"), "Bearer secret");
  auto away = other.requests_to("/end");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header("authorization"), std::nullopt);
  EXPECT_EQ(away[0].header("x-plain"), "kept");
}

TEST_F(HttpClient, RedirectsAfterAPostFollowTheirStatus) {
  plain.route("/see-other", [](const FixtureRequest&) { return FixtureReply::redirect(303, "/end"); });
  plain.route("/temporary", [](const FixtureRequest&) { return FixtureReply::redirect(307, "/end"); });
  plain.route("/end", [](const FixtureRequest&) { return FixtureReply::text(200, "end"); });
  for (const char* path : {"/see-other", "/temporary"}) {
    Request r = get(plain.url(path));
    r.method = Method::post;
    r.body = R"({"a":1})";
    r.headers.push_back({"Content-Type", "application/json", false});
    ASSERT_TRUE(make_client()->send(r, generous()).has_value());
  }
  auto ends = plain.requests_to("/end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].method, "GET");
  EXPECT_EQ(ends[0].body, "");
  EXPECT_EQ(ends[0].header("content-type"), std::nullopt);
  EXPECT_EQ(ends[1].method, "POST");
  EXPECT_EQ(ends[1].body, R"({"a":1})");
  EXPECT_EQ(ends[1].header("content-type"), "application/json");
}

TEST_F(HttpClient, ReadsChunkedAndLargeBodiesPieceByPiece) {
  const FixtureBody big = FixtureBody::pattern(9 * 1024 * 1024 + 17);
  tls.route("/chunked", [&](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = big;
    reply.framing = FixtureReply::Framing::chunked;
    return reply;
  });
  auto response = make_client()->send(get(tls.url("/chunked")), generous());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_length(), std::nullopt);
  // Small reads make the client hold back the transfer while its buffer is full.
  std::string body;
  for (;;) {
    auto piece = response->read(7000, generous());
    ASSERT_TRUE(piece.has_value()) << piece.error().text;
    if (piece->empty()) break;
    ASSERT_LE(piece->size(), 7000u);
    body.append(*piece);
  }
  EXPECT_EQ(body.size(), big.size);
  EXPECT_TRUE(body == big.all());
}

TEST_F(HttpClient, AConnectionCutMidBodyIsAnEarlyClose) {
  for (auto* fixture : {&plain, &tls}) {
    fixture->route("/cut", [](const FixtureRequest&) {
      FixtureReply reply;
      reply.body = FixtureBody::pattern(1 << 20);
      reply.cut_after = 300000;
      return reply;
    });
    auto response = make_client()->send(get(fixture->url("/cut")), generous());
    ASSERT_TRUE(response.has_value());
    auto body = response->read_all(generous());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, BodyFailure::Kind::closed_early) << body.error().text;
  }
}

TEST_F(HttpClient, WaitsEndAtTheirDeadlineOrWhenStopped) {
  tls.route("/slow", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "late");
    reply.delay = 60s;
    return reply;
  });
  tls.route("/stall", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = FixtureBody::pattern(1000);
    reply.stall_after = 10;
    return reply;
  });
  auto client = make_client();
  auto slow = client->send(get(tls.url("/slow")), Wait::at_most(300ms));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, SendError::Kind::timed_out);

  auto stalled = client->send(get(tls.url("/stall")), generous());
  ASSERT_TRUE(stalled.has_value());
  auto first = stalled->read(100, generous());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 10u);
  EXPECT_EQ(stalled->read(100, Wait::at_most(200ms)).error().kind, BodyFailure::Kind::timed_out);

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto read = stalled->read(100, Wait::until_stopped(
                                     [&] {
                                       ++asked;
                                       return stop.load();
                                     },
                                     20ms));
  stopper.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, BodyFailure::Kind::stopped);
  EXPECT_GE(asked.load(), 3);
}

TEST_F(HttpClient, ADroppedResponseLeavesTheClientUsable) {
  tls.route("/big", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = FixtureBody::pattern(8 << 20);
    return reply;
  });
  tls.route("/small", [](const FixtureRequest&) { return FixtureReply::text(200, "small"); });
  auto client = make_client();
  {
    auto response = client->send(get(tls.url("/big")), generous());
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->read(1000, generous()).has_value());
  }
  auto response = client->send(get(tls.url("/small")), generous());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->read_all(generous()).value_or("?"), "small");
}

TEST_F(HttpClient, ManyThreadsShareOneClient) {
  tls.route("/doc", [](const FixtureRequest& r) { return FixtureReply::text(200, r.target); });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string target = "/doc?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto response = client->send(get(tls.url(target)), generous());
        if (response && response->read_all(generous()).value_or("") == target) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
  EXPECT_LE(tls.connections(), 8u);
}

}  // namespace
}  // namespace vantrel::supervisor::http
