// The vendor client against an HTTPS fixture playing the vendor at vendor.test (the test
// CA's certificate, reached through the test network on the standard https port).
#include "supervisor/vendor_http/vendor_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/vendor_http/trusted_url.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using test::FixtureReply;
using test::FixtureRequest;

TEST(TrustedHttpsUrl, OnlyHttpsToAVendorHostOrItsSubDomains) {
  const std::vector<std::string> vendor = {"vendor.test"};
  struct Case {
    const char* address;
    bool trusted;
  };
  const std::vector<Case> cases{
      {"https://vendor.test/token", true},
      {"HTTPS://VENDOR.TEST/token", true},
      {"https://sign.vendor.test/d?u=1", true},
      {"https://vendor.test", true},
      {"https://vendor.test?x=1", true},
      {"https://vendor.test#part", true},
      {"http://vendor.test/token", false},
      {"https://vendor.test:443/token", false},
      {"https://user@vendor.test/token", false},
      {"https://evilvendor.test/", false},
      {"https://vendor.test.evil.test/", false},
      {"https://vendor.test\\@evil.test/", false},
      {"https://evil%2ecom.vendor.test/", false},
      {"https://vendor%2etest/", false},
      {"https://", false},
      {"https:///token", false},
      {"vendor.test/token", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trusted_https_url(c.address, vendor), c.trusted) << c.address;
  EXPECT_TRUE(is_allowed_vendor_url(std::vector<std::string>{"", "  VENDOR.test "}, "https://vendor.test/"));
  EXPECT_FALSE(is_allowed_vendor_url(std::vector<std::string>{"", " "}, "https://vendor.test/"));
}

TEST(VendorHostForMessage, IsTheAuthorityOfTheAddress) {
  EXPECT_EQ(vendor_host_for_message("https://vendor.test/token?x=1"), "vendor.test");
  EXPECT_EQ(vendor_host_for_message("https://user@vendor.test:8443/x"), "user@vendor.test:8443");
  EXPECT_EQ(vendor_host_for_message("https://vendor.test#x"), "vendor.test");
  EXPECT_EQ(vendor_host_for_message("https://"), "");
  EXPECT_EQ(vendor_host_for_message("vendor.test/token"), "the game's service");
}

class VendorClient : public ::testing::Test {
 protected:
  test::HttpFixture vendor{test::shared_test_ca().server};
  test::TestNetworkScope network{vendor.port()};
  const std::vector<std::string> hosts = {"vendor.test"};

  static bool never() { return false; }

  std::expected<VendorResponse, VendorError> send(const VendorRequest& request, const VendorLimits& limits = {}) {
    return vendor_http_request(request, hosts, never, limits);
  }

  // The diagnostic lines the body wrote, without their time stamps.
  static std::vector<std::string> lines_of(const std::string& said) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < said.size()) {
      std::size_t end = said.find('\n', at);
      std::string line = said.substr(at, end - at);
      if (auto stamp_end = line.find("] "); line.starts_with('[') && stamp_end != std::string::npos) {
        line = line.substr(stamp_end + 2);
      }
      lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }
};

TEST_F(VendorClient, AFormPostGoesOutEncodedAndIsLoggedWithoutItsQuery) {
  vendor.route("/token", [](const FixtureRequest&) { return FixtureReply::text(200, R"({"ok":true})"); });
  std::expected<VendorResponse, VendorError> answer = std::unexpected(VendorError{});
  const std::string said = test::capture_stderr([&] {
    answer = send(VendorRequest{
        .address = "https://vendor.test/token?x=1",
        .headers = {},
        .body = VendorForm{{{"client_id", "hytale-server"}, {"grant_type", "refresh_token"}, {"note", "a b&c=d"}}},
        .method = http::Method::post,
    });
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(lines_of(said), std::vector<std::string>{"extension http: Post https://vendor.test/token -> 200"});
  const auto requests = vendor.requests_to("/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/token?x=1");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "client_id=hytale-server&grant_type=refresh_token&note=a%20b%26c%3Dd");
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
}

TEST_F(VendorClient, JsonBodiesHeadersAndDeletes) {
  vendor.route("/session/new", [](const FixtureRequest&) { return FixtureReply::text(201, "{}"); });
  vendor.route("/session", [](const FixtureRequest&) { return FixtureReply::text(204, ""); });
  auto created = send(VendorRequest{.address = "https://vendor.test/session/new",
                                    .headers = {{"Authorization", "Bearer a1"}},
                                    .body = core::json::Value{{"uuid", "u1"}},
                                    .method = http::Method::post});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 201);
  std::expected<VendorResponse, VendorError> ended = std::unexpected(VendorError{});
  const std::string said = test::capture_stderr([&] {
    ended = send(VendorRequest{.address = "https://vendor.test/session",
                               .headers = {{"Authorization", "Bearer s1"}},
                               .body = {},
                               .method = http::Method::delete_});
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 204);
  EXPECT_EQ(lines_of(said), std::vector<std::string>{"extension http: Delete https://vendor.test/session -> 204"});

  const auto made = vendor.requests_to("/session/new").at(0);
  EXPECT_EQ(made.header("content-type"), "application/json");
  EXPECT_EQ(made.header("authorization"), "Bearer a1");
  EXPECT_EQ(made.body, R"({"uuid":"u1"})");
  const auto deleted = vendor.requests_to("/session").at(0);
  EXPECT_EQ(deleted.method, "DELETE");
  EXPECT_EQ(deleted.header("authorization"), "Bearer s1");
  EXPECT_EQ(deleted.body, "");
}

TEST_F(VendorClient, AnAddressOffTheVendorHostsSendsNothingAndSaysNothing) {
  for (const std::string& address : {fmt::format("https://127.0.0.1:{}/token", vendor.port()),
                                     std::string("http://vendor.test/token"), std::string("https://evil.test/token")}) {
    std::expected<VendorResponse, VendorError> answer;
    const std::string said = test::capture_stderr([&] { answer = send(VendorRequest{.address = address}); });
    ASSERT_FALSE(answer.has_value()) << address;
    EXPECT_EQ(answer.error().kind, VendorError::Kind::refused);
    EXPECT_EQ(answer.error().message,
              "This game tried to reach a site Vantrel does not trust, so it was not contacted.");
    EXPECT_TRUE(said.empty()) << said;
  }
  EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(VendorClient, FollowsFourRedirectsOnTheVendorsHostsAndNoMore) {
  for (int i = 1; i <= 5; ++i) {
    vendor.route("/hop" + std::to_string(i), [i](const FixtureRequest&) {
      return FixtureReply::redirect(302, "https://sign.vendor.test/hop" + std::to_string(i + 1));
    });
  }
  vendor.route("/hop6", [](const FixtureRequest&) { return FixtureReply::text(200, "end"); });
  vendor.route("/away",
               [](const FixtureRequest&) { return FixtureReply::redirect(307, "https://files.example.test/x"); });

  auto four = send(VendorRequest{.address = "https://vendor.test/hop2"});
  ASSERT_TRUE(four.has_value()) << four.error().message;
  EXPECT_EQ(four->body, "end");

  std::expected<VendorResponse, VendorError> five;
  std::expected<VendorResponse, VendorError> away;
  const std::string said = test::capture_stderr([&] {
    five = send(VendorRequest{.address = "https://vendor.test/hop1"});
    away = send(VendorRequest{.address = "https://vendor.test/away", .method = http::Method::post});
  });
  for (const auto* refused : {&five, &away}) {
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().kind, VendorError::Kind::refused);
    EXPECT_EQ(refused->error().message,
              "This game tried to reach a site Vantrel does not trust, so it was not contacted.");
  }
  EXPECT_EQ(lines_of(said), (std::vector<std::string>{"extension http: Get https://vendor.test/hop1 -> refused",
                                                      "extension http: Post https://vendor.test/away -> refused"}));
  EXPECT_TRUE(vendor.requests_to("/hop6").size() == 1u) << "only the chain of four reached the end";
  EXPECT_TRUE(vendor.requests_to("/x").empty());
}

TEST_F(VendorClient, TheBodyIsCappedAtOneMebibyte) {
  vendor.route("/full", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = test::FixtureBody::pattern(kVendorBodyLimit);
    return reply;
  });
  vendor.route("/over", [](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = test::FixtureBody::pattern(kVendorBodyLimit + 1);
    reply.framing = FixtureReply::Framing::chunked;
    return reply;
  });
  auto full = send(VendorRequest{.address = "https://vendor.test/full"});
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->body, test::FixtureBody::pattern(kVendorBodyLimit).all());
  auto over = send(VendorRequest{.address = "https://vendor.test/over"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, VendorError::Kind::unavailable);
  EXPECT_EQ(over.error().message, "vendor.test sent more than Vantrel expected.");
}

TEST_F(VendorClient, AnyStatusIsAnAnswer) {
  auto missing = send(VendorRequest{.address = "https://accounts.vendor.test/nothing-here"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(VendorClient, GivingUpEndsTheCallAsCancelled) {
  vendor.route("/slow", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "late");
    reply.delay = 3s;
    return reply;
  });
  std::expected<VendorResponse, VendorError> at_once;
  const std::string said = test::capture_stderr([&] {
    at_once = vendor_http_request(VendorRequest{.address = "https://vendor.test/slow"}, hosts, [] { return true; });
  });
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().kind, VendorError::Kind::cancelled);
  EXPECT_EQ(at_once.error().message, "The start was cancelled.");
  EXPECT_EQ(lines_of(said), std::vector<std::string>{"extension http: Get https://vendor.test/slow -> cancelled"});
  EXPECT_TRUE(vendor.requests().empty());

  // Given up while the vendor takes its time: ended within a few checks.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    ASSERT_TRUE(test::eventually([&] { return !vendor.requests_to("/slow").empty(); }));
    stop = true;
  });
  const auto began = std::chrono::steady_clock::now();
  auto later =
      vendor_http_request(VendorRequest{.address = "https://vendor.test/slow"}, hosts, [&] { return stop.load(); });
  stopper.join();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "The start was cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

// An answer that comes after the limit is no answer, whatever its status.
TEST_F(VendorClient, ALateAnswerTookTooLong) {
  vendor.route("/late", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "late");
    reply.delay = 2s;
    return reply;
  });
  std::expected<VendorResponse, VendorError> late;
  const std::string said = test::capture_stderr(
      [&] { late = send(VendorRequest{.address = "https://vendor.test/late"}, VendorLimits{.total = 500ms}); });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, VendorError::Kind::unavailable);
  EXPECT_EQ(late.error().message, "vendor.test took too long to answer.");
  EXPECT_EQ(lines_of(said), std::vector<std::string>{"extension http: Get https://vendor.test/late -> unreachable"});
}

// The program's own limit, in real time.
TEST_F(VendorClient, AnAnswerAfterThirtySecondsTookTooLong) {
  vendor.route("/late", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "late");
    reply.delay = 31s;
    return reply;
  });
  const auto began = std::chrono::steady_clock::now();
  auto late = send(VendorRequest{.address = "https://vendor.test/late"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "vendor.test took too long to answer.");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(VendorClient, NothingListeningIsUnreachable) {
  // vendor.test now leads to a port where nothing listens.
  const test::TestNetworkScope elsewhere{test::free_loopback_port()};
  auto answer = send(VendorRequest{.address = "https://vendor.test/token"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, VendorError::Kind::unavailable);
  EXPECT_EQ(answer.error().message, "Vantrel could not reach vendor.test.");
}

}  // namespace
}  // namespace vantrel::supervisor
