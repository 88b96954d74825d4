#include "supervisor/device_ws/certificates/acme/http01_responder.hpp"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/device_ws/peer.hpp"
#include "support/raw_ws_client.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string found(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Http01Responder, AnswersByTheLastPathSegmentOfTheRequestLine) {
  const std::vector<ChallengeAnswer> answers = {{"tok-1", "tok-1.thumb"}, {"tok-2", "tok-2.thumb"}};
  ASSERT_EQ(not_found.size(), 64u);
  struct Case {
    std::string name;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"standard path", "GET /.well-known/acme-challenge/tok-2 HTTP/1.1\r\nHost: d\r\n\r\n", found("tok-2.thumb")},
      {"any path", "GET /x/y/tok-1 HTTP/1.1\r\n\r\n", found("tok-1.thumb")},
      {"method not looked at", "BREW /tok-1", found("tok-1.thumb")},
      {"runs of white space", "GET\t \xe2\x80\x83/tok-1\r\n", found("tok-1.thumb")},
      {"query string", "GET /.well-known/acme-challenge/tok-1?x=1 HTTP/1.1\r\n\r\n", not_found},
      {"unknown token", "GET /.well-known/acme-challenge/tok-3 HTTP/1.1\r\n\r\n", not_found},
      {"no slash", "GET tok-1 HTTP/1.1\r\n\r\n", not_found},
      {"empty", "", not_found},
      {"one word", "GET", not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http01_answer(c.request, answers), c.expected);
  }
  EXPECT_EQ(http01_answer("GET /tok-1 HTTP/1.1\r\n\r\n", {}), not_found);
}

class ChallengeListener : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    asio::co_spawn(io, run_challenge_listener(std::move(listener), {{"tok-1", "tok-1.key-authorization"}}),
                   asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    thread.join();
  }

  // Sends the bytes, stops writing, and gives everything the responder sent.
  std::string exchange(const std::string& request) {
    test::RawWsClient client(port);
    client.send_bytes(request);
    client.shutdown_sending();
    std::string received;
    EXPECT_TRUE(client.wait_ended(15s, &received));
    return received;
  }

  asio::io_context io;
  std::thread thread;
  std::uint16_t port = 0;
};

TEST_F(ChallengeListener, AnswersEachConnectionOnceAndClosesIt) {
  EXPECT_EQ(exchange("GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: device.test\r\n\r\n"),
            found("tok-1.key-authorization"));
  EXPECT_EQ(exchange(""), not_found);
  // Longer than one read: judged by its request line.
  EXPECT_EQ(exchange("GET /x/tok-1 HTTP/1.1\r\nX-Filler: " + std::string(3'000, 'f') + "\r\n\r\n"),
            found("tok-1.key-authorization"));
  const auto curl = test::curl_get(port);
  EXPECT_EQ(curl.exit_code, 0);
  EXPECT_EQ(curl.output, "");  // a 404 with an empty body
}

TEST_F(ChallengeListener, APeerThatSendsNothingIsClosedWithoutAnAnswerAfterTenSeconds) {
  test::RawWsClient silent(port);
  const auto connected = std::chrono::steady_clock::now();
  std::string received;
  EXPECT_TRUE(silent.wait_ended(20s, &received));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 9'500ms);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
