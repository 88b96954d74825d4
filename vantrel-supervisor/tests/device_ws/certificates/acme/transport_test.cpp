#include "supervisor/device_ws/certificates/acme/transport.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct TransportAnswer {
  int status = 0;
  std::optional<std::string> nonce;
  std::string body;
  std::string failure;
};

TransportAnswer send_on_runtime(AcmeHttpRequest request) {
  auto runtime = DeviceWsRuntime::start(1);
  EXPECT_TRUE(runtime.has_value());
  std::promise<TransportAnswer> answer;
  asio::co_spawn((*runtime)->io(),
                 [&]() -> asio::awaitable<void> {
                   TransportAnswer result;
                   auto response = co_await acme_http_request(new_acme_http_client(), std::move(request));
                   if (!response) {
                     result.failure = response.error();
                   } else {
                     result.status = response->status();
                     result.nonce = response->header("replay-nonce");
                     auto body = co_await response->body();
                     result.body = body ? *body : "body failed: " + body.error();
                   }
                   answer.set_value(std::move(result));
                 },
                 asio::detached);
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  (*runtime)->shut_down(10s);
  return future.get();
}

TEST(AcmeTransport, SendsHeadersAsGivenAndHandsBackAnyStatusWithItsBody) {
  test::TestNetworkScope network;
  test::HttpFixture fixture(test::shared_test_ca().server);
  fixture.route("/order", [](const test::FixtureRequest &) {
    return test::FixtureReply::text(400, R"({"type":"urn:ietf:params:acme:error:badNonce"})",
                                    "application/problem+json")
        .with_header("Replay-Nonce", "n-2");
  });
  AcmeHttpRequest request;
  request.method = http::Method::post;
  request.uri = fixture.url("/order");
  request.headers = {{"Content-Type", "application/jose+json"}, {"X-Repeated", "one"}, {"X-Repeated", "two"}};
  request.body = R"({"protected":"e30","payload":"","signature":"c2ln"})";
  const auto answer = send_on_runtime(request);
  ASSERT_EQ(answer.failure, "");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.nonce, "n-2");
  EXPECT_EQ(answer.body, R"({"type":"urn:ietf:params:acme:error:badNonce"})");

  const auto seen = fixture.requests_to("/order");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].header("content-type"), "application/jose+json");
  std::vector<std::string> repeated;
  for (const auto &[name, value] : seen[0].headers) {
    if (name == "x-repeated") repeated.push_back(value);
  }
  EXPECT_EQ(repeated, (std::vector<std::string>{"one", "two"}));
}

TEST(AcmeTransport, AFailedExchangeGivesTheHttpClientsText) {
  test::TestNetworkScope network;
  AcmeHttpRequest request;
  request.uri = "https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/dir";
  const auto answer = send_on_runtime(request);
  EXPECT_NE(answer.failure.find("onnect"), std::string::npos) << answer.failure;
  EXPECT_EQ(answer.status, 0);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
