#include "supervisor/minecraft_fetch/api_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using core::reporting::Request;
using core::reporting::RequestAuth;
using core::reporting::RequestMethod;
using test::FixtureReply;
using test::FixtureRequest;

Request make_request(RequestMethod method, std::string path, RequestAuth auth = RequestAuth::device) {
  Request r;
  r.method = method;
  r.path = std::move(path);
  r.auth = auth;
  r.body = core::json::Value::parse(R"({"b": [1, 2.5], "a": "x"})");
  return r;
}

class ApiRequest : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::HttpFixture service{test::shared_test_ca().server};
  ApiAccess access{service.url("", "api.example.test"), "device-token", "user-token"};

  void SetUp() override {
    service.route("/api/server/7/", [](const FixtureRequest&) { return FixtureReply::text(200, R"({"id": 7})"); });
  }
};

TEST_F(ApiRequest, JoinsTheBaseAndThePathWithOneSlash) {
  service.route("/v1/api/server/7/", [](const FixtureRequest&) { return FixtureReply::text(200, "{}"); });
  for (std::string base : {service.url("", "api.example.test"), service.url("/", "api.example.test"),
                           service.url("///", "api.example.test")}) {
    access.base_address = base;
    EXPECT_TRUE(api_request_blocking(make_request(RequestMethod::get, "/api/server/7/"), access).has_value()) << base;
  }
  access.base_address = service.url("/v1/", "api.example.test");
  EXPECT_TRUE(api_request_blocking(make_request(RequestMethod::get, "/api/server/7/"), access).has_value());
  EXPECT_EQ(service.requests_to("/api/server/7/").size(), 3u);
  EXPECT_EQ(service.requests_to("/v1/api/server/7/").size(), 1u);
}

TEST_F(ApiRequest, SendsTheMethodBodyAndTokenTheRequestAsksFor) {
  ASSERT_TRUE(api_request_json(make_request(RequestMethod::get, "/api/server/7/", RequestAuth::user), access));
  ASSERT_TRUE(api_request_json(make_request(RequestMethod::post, "/api/server/7/"), access));
  ASSERT_TRUE(api_request_json(make_request(RequestMethod::patch, "/api/server/7/"), access));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);

  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer user-token");
  EXPECT_EQ(seen[0].header("user-agent"), "VantrelDesktop/0.1.0");
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i].method, i == 1 ? "POST" : "PATCH");
    EXPECT_EQ(seen[i].body, R"({"a":"x","b":[1,2.5]})");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    EXPECT_EQ(seen[i].header("authorization"), "Bearer device-token");
  }
}

TEST_F(ApiRequest, AMissingTokenSendsNothing) {
  for (auto token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    access.device_token = token;
    auto answer = api_request_json(make_request(RequestMethod::post, "/api/server/7/"), access);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (ApiError{"", std::nullopt, true}));
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiRequest, AStatusFailureCarriesAOneLineExcerpt) {
  std::string page = "<html>\n  <head><title>500 Internal Server Error</title></head>\n\t<body>\r\n";
  for (int i = 0; i < 40; ++i) page += "    <p>line " + std::to_string(i) + "</p>\n";
  page += "</body></html>\n";
  service.route("/api/broken/", [&](const FixtureRequest&) { return FixtureReply::text(500, page, "text/html"); });
  auto answer = api_request_json(make_request(RequestMethod::post, "/api/broken/"), access);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status, 500);
  EXPECT_FALSE(answer.error().missing_token);
  EXPECT_EQ(answer.error().message.size(), 300u);
  EXPECT_TRUE(answer.error().message.starts_with(
      "<html> <head><title>500 Internal Server Error</title></head> <body> <p>line 0</p> <p>line 1</p>"));
  EXPECT_EQ(answer.error().message.find('\n'), std::string::npos);
}

TEST_F(ApiRequest, ABodyThatIsNotJsonIsReported) {
  service.route("/api/empty/", [](const FixtureRequest&) { return FixtureReply::text(204, ""); });
  service.route("/api/html/", [](const FixtureRequest&) { return FixtureReply::text(200, "<html>", "text/html"); });
  for (const char* path : {"/api/empty/", "/api/html/"}) {
    auto answer = api_request_blocking(make_request(RequestMethod::get, path), access);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with("the answer was not JSON: ")) << answer.error().message;
    EXPECT_EQ(answer.error().status, std::nullopt);
  }
  auto empty = api_request_blocking(make_request(RequestMethod::get, "/api/empty/"), access);
  EXPECT_EQ(empty.error().message, "the answer was not JSON: EOF while parsing a value at line 1 column 0");
  auto good = api_request_blocking(make_request(RequestMethod::get, "/api/server/7/"), access);
  EXPECT_EQ(good.value_or(nullptr), nlohmann::json::parse(R"({"id": 7})"));
}

TEST_F(ApiRequest, TransportFailuresHaveNoStatus) {
  ApiAccess closed = access;
  closed.base_address = "https://127.0.0.1:1";
  auto refused = api_request_json(make_request(RequestMethod::get, "/api/x/"), closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(refused.error().status, std::nullopt);

  Request bad = make_request(RequestMethod::get, "/api/server/7/");
  access.device_token = "token\r\nX-Injected: 1";
  auto injected = api_request_json(bad, access);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().message, "a header value holds a character that cannot be sent");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiRequest, AServiceThatDoesNotAnswerInTimeIsATransportFailure) {
  test::PauseRecorder shorter([](HttpTiming& t) { t.api_wait = 500ms; });
  service.route("/api/slow/", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(200, "{}");
    reply.delay = 30s;
    return reply;
  });
  auto answer = api_request_blocking(make_request(RequestMethod::get, "/api/slow/"), access);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status, std::nullopt);
  EXPECT_FALSE(answer.error().message.empty());
}

// A caller that no longer needs the answer (a backup cancelled while it asks for its
// lease) ends the wait as soon as its stop question says so, told apart from a service
// that did not answer: the request had gone out, and may have been taken.
TEST_F(ApiRequest, AStopQuestionEndsTheWaitForTheAnswer) {
  service.route("/api/slow/", [](const FixtureRequest&) {
    FixtureReply reply = FixtureReply::text(201, "{}");
    reply.delay = std::chrono::minutes(10);
    return reply;
  });
  const auto asked = [&] { return !service.requests_to("/api/slow/").empty(); };
  auto answer = api_request_json(make_request(RequestMethod::post, "/api/slow/"), access, asked);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().stopped);
  EXPECT_EQ(answer.error().status, std::nullopt);
  // A stop question that never says so changes nothing.
  auto taken = api_request_json(make_request(RequestMethod::get, "/api/server/7/"), access, [] { return false; });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->status(), 200);
}

TEST_F(ApiRequest, TheTokenNeverTravelsInTheClear) {
  test::HttpFixture plain;
  plain.route("/api/server/7/", [](const FixtureRequest&) { return FixtureReply::text(200, "{}"); });
  ApiAccess named = access;
  named.base_address = plain.url("", "api.example.test");
  auto refused = api_request_json(make_request(RequestMethod::get, "/api/server/7/"), named);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message,
      "the product service's address is not a secure (https) one, so Vantrel will not send a sign-in token to it");
  EXPECT_TRUE(plain.requests().empty());

  ApiAccess loopback = access;
  loopback.base_address = plain.url("");
  EXPECT_TRUE(api_request_json(make_request(RequestMethod::get, "/api/server/7/"), loopback).has_value());
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(ApiRequest, TheTokenStaysWithTheServicesOrigin) {
  test::HttpFixture elsewhere{test::shared_test_ca().server};
  elsewhere.route("/landing/", [](const FixtureRequest&) { return FixtureReply::text(200, "{}"); });
  service.route("/api/moved/", [&](const FixtureRequest&) { return FixtureReply::redirect(307, "/api/server/7/"); });
  service.route("/api/away/", [&](const FixtureRequest&) {
    return FixtureReply::redirect(307, elsewhere.url("/landing/", "mirror.example.test"));
  });
  ASSERT_TRUE(api_request_json(make_request(RequestMethod::post, "/api/moved/"), access).has_value());
  ASSERT_TRUE(api_request_json(make_request(RequestMethod::post, "/api/away/"), access).has_value());
  auto same = service.requests_to("/api/server/7/");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("authorization"), "Bearer device-token");
  auto away = elsewhere.requests_to("/landing/");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header("authorization"), std::nullopt);
}

TEST_F(ApiRequest, ErrorsReadAsTheirDisplayText) {
  service.route("/api/busy/", [](const FixtureRequest&) { return FixtureReply::text(503, "busy"); });
  service.route("/api/gone/", [](const FixtureRequest&) { return FixtureReply::text(404, ""); });
  ApiAccess closed = access;
  closed.base_address = "http://127.0.0.1:1";
  ApiAccess no_token = access;
  no_token.device_token.reset();

  auto busy = api_request_json(make_request(RequestMethod::post, "/api/busy/"), access);
  auto gone = api_request_json(make_request(RequestMethod::post, "/api/gone/"), access);
  auto refused = api_request_json(make_request(RequestMethod::post, "/api/x/"), closed);
  auto unsigned_request = api_request_json(make_request(RequestMethod::post, "/api/busy/"), no_token);
  ASSERT_FALSE(busy || gone || refused || unsigned_request);
  EXPECT_EQ(api_error_text(busy.error()), "HTTP 503: busy");
  EXPECT_EQ(api_error_text(gone.error()), "HTTP 404");
  EXPECT_EQ(api_error_text(refused.error()), "no answer: " + refused.error().message);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(api_error_text(unsigned_request.error()), "no credential to sign it with");
  EXPECT_EQ(service.requests_to("/api/busy/").size(), 1u);
}

}  // namespace
}  // namespace vantrel::supervisor
