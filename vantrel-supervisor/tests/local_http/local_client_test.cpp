// The local administration client against a raw TCP fixture that records the request's
// exact bytes and answers with scripted ones.
#include "supervisor/local_http/local_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/raw_tcp_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::RawTcpFixture;

const std::string kLocalOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The lines a body wrote on standard error, without their time stamps.
std::vector<std::string> local_said_lines(const std::string& said) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < said.size()) {
    const std::size_t end = said.find('\n', at);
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

// A run's access to one server: its REST port and its admin password.
struct TestReach {
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> secrets{{"admin", "pw"}};

  explicit TestReach(std::uint16_t port) : ports{{"rest", port}} {}
  [[nodiscard]] LocalReach reach() const { return LocalReach{ports, secrets}; }
};

struct LocalSent {
  std::expected<LocalResponse, std::string> result;
  std::vector<std::string> lines;
};

LocalSent send_local_request(
    const TestReach& access, LocalRequest request, std::string_view port_name = "rest",
    const std::function<bool()>& cancelled = [] { return false; }, const LocalLimits& limits = {}) {
  LocalSent sent{std::unexpected(std::string()), {}};
  const std::string said = test::capture_stderr([&] {
    sent.result = local_http_request("palworld", access.reach(), port_name, std::move(request), cancelled, limits);
  });
  sent.lines = local_said_lines(said);
  return sent;
}

LocalRequest with_admin(LocalRequest request) {
  request.credentials = LocalCredentials{.user = "admin", .secret = "admin"};
  return request;
}

TEST(LocalHttpRequest, TheHeadIsExactlyTheseBytes) {
  struct Case {
    LocalRequest request;
    std::string head;
  };
  const std::vector<Case> cases{
      {with_admin(LocalRequest{.path = "/v1/api/info"}),
       "GET /v1/api/info HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nConnection: close\r\nAuthorization: Basic "
       "YWRtaW46cHc=\r\n\r\n"},
      {with_admin(
           LocalRequest{.path = "/v1/api/save", .body = core::json::Value::object(), .method = LocalMethod::post}),
       "POST /v1/api/save HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nConnection: close\r\nContent-Length: 2\r\nContent-Type: "
       "application/json\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n{}"},
      {LocalRequest{.path = "/v1/api/save", .method = LocalMethod::post},
       "POST /v1/api/save HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {LocalRequest{.path = "/x", .body = core::json::Value{{"b", 1}, {"a", "é"}}, .method = LocalMethod::put},
       "PUT /x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nConnection: close\r\nContent-Length: 16\r\nContent-Type: "
       "application/json\r\n\r\n{\"a\":\"é\",\"b\":1}"},
  };
  for (const Case& c : cases) {
    RawTcpFixture server({.reply = kLocalOk});
    const TestReach access(server.port());
    const LocalSent sent = send_local_request(access, c.request);
    ASSERT_TRUE(sent.result.has_value()) << sent.result.error();
    EXPECT_EQ(*sent.result, (LocalResponse{200, "ok"}));
    std::string head = c.head;
    head.replace(head.find("{P}"), 3, std::to_string(server.port()));
    EXPECT_EQ(server.requests(), std::vector<std::string>{head});
  }
}

TEST(LocalHttpRequest, WhatTheAccessDoesNotNameIsNeverReached) {
  RawTcpFixture server({.reply = kLocalOk});
  const TestReach access(server.port());
  const std::string refusal = "The \"palworld\" extension asked to reach a port or a secret its spec does not name.";
  const LocalSent port = send_local_request(access, LocalRequest{.path = "/v1/api/info"}, "game");
  LocalRequest other_secret{.path = "/v1/api/info"};
  other_secret.credentials = LocalCredentials{.user = "admin", .secret = "root"};
  const LocalSent secret = send_local_request(access, other_secret);
  for (const LocalSent* sent : {&port, &secret}) {
    ASSERT_FALSE(sent->result.has_value());
    EXPECT_EQ(sent->result.error(),
              "This game tried to reach a part of its server Vantrel does not allow, so it was not contacted.");
    EXPECT_EQ(sent->lines, std::vector<std::string>{refusal});
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(LocalHttpRequest, PathsUsersPortsAndBodiesOutsideTheRulesAreRefused) {
  RawTcpFixture server({.reply = kLocalOk});
  const TestReach access(server.port());
  const std::string refusal = "The \"palworld\" extension asked to reach a port or a secret its spec does not name.";
  const std::string refused_path =
      fmt::format("extension local http: GET 127.0.0.1:{}(refused path) -> refused", server.port());
  for (const std::string& path : {"//x"s, "/./x"s, "/a/../b"s, "/%2E"s, "/x%2f"s, "/a b"s, "/" + std::string(256, 'a'),
                                  ""s, "x"s, "/a\"b"s, "/a#b"s, "/a\\b"s, "/caf\xc3\xa9"s, "/a/.."s}) {
    const LocalSent sent = send_local_request(access, LocalRequest{.path = path});
    ASSERT_FALSE(sent.result.has_value()) << path;
    EXPECT_EQ(sent.lines, (std::vector<std::string>{refused_path, refusal})) << path;
  }
  const std::string refused =
      fmt::format("extension local http: GET 127.0.0.1:{}/v1/api/info -> refused", server.port());
  for (const std::string& user : {""s, std::string(65, 'a'), "a:b"s, "a\nb"s, "a\x7f"s}) {
    LocalRequest request{.path = "/v1/api/info"};
    request.credentials = LocalCredentials{.user = user, .secret = "admin"};
    const LocalSent sent = send_local_request(access, request);
    ASSERT_FALSE(sent.result.has_value()) << user;
    EXPECT_EQ(sent.lines, (std::vector<std::string>{refused, refusal})) << user;
  }
  const LocalSent big = send_local_request(access, LocalRequest{.path = "/v1/api/info",
                                                                .body = core::json::Value(std::string(16383, 'x')),
                                                                .method = LocalMethod::get});
  ASSERT_FALSE(big.result.has_value());
  EXPECT_EQ(big.lines, (std::vector<std::string>{refused, refusal}));
  TestReach port_zero(0);
  const LocalSent zero = send_local_request(port_zero, LocalRequest{.path = "/v1/api/info"});
  ASSERT_FALSE(zero.result.has_value());
  EXPECT_EQ(zero.lines,
            (std::vector<std::string>{"extension local http: GET 127.0.0.1:0/v1/api/info -> refused", refusal}));
  EXPECT_EQ(server.connections(), 0u);

  // At the limits, and the shapes the rules let through.
  for (const std::string& path : {"/.../x"s, "/p?x=.."s, "/" + std::string(255, 'a'), "/v1/api/players?id=%41"s}) {
    const LocalSent sent = send_local_request(access, LocalRequest{.path = path});
    EXPECT_TRUE(sent.result.has_value()) << path;
  }
  LocalRequest longest{.path = "/v1/api/info"};
  longest.credentials = LocalCredentials{.user = std::string(64, 'a'), .secret = "admin"};
  EXPECT_TRUE(send_local_request(access, longest).result.has_value());
  EXPECT_TRUE(send_local_request(access, LocalRequest{.path = "/x",
                                                      .body = core::json::Value(std::string(16382, 'x')),
                                                      .method = LocalMethod::post})
                  .result.has_value());
}

TEST(LocalHttpRequest, AnswersAsTheServerFramesThem) {
  struct Case {
    std::string reply;
    bool close_after;
    std::expected<LocalResponse, std::string> result;
  };
  const std::string not_http = "The server's answer was not HTTP.";
  const std::string too_much = "The server answered with more than expected.";
  // 1,064,961 bytes in all: one more than the client takes.
  const std::string open_head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string over_limit = open_head + std::string(kLocalReceiveLimit + 1 - open_head.size(), 'x');
  const std::vector<Case> cases{
      {"HTTP/1.0 200 Fine Thanks\r\nContent-Length: 2\r\n\r\nhi", true, LocalResponse{200, "hi"}},
      {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi", true, LocalResponse{200, "hi"}},
      {"HTTP/1.1 401 Unauthorized\r\ncontent-length:  +3 \r\n\r\nno!", true, LocalResponse{401, "no!"}},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, LocalResponse{204, ""}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", false, LocalResponse{200, "01234"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1,2\r\n\r\nto the end", true, LocalResponse{200, "to the end"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n", false,
       LocalResponse{200, "hello"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, std::unexpected(not_http)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, std::unexpected(not_http)},
      {"HTTP/1.1200 OK\r\n\r\n", true, std::unexpected(not_http)},
      {"HTTP/1.1 2000 OK\r\n\r\n", true, std::unexpected(not_http)},
      {"HTTP/1.1 099 Early\r\n\r\n", true, std::unexpected(not_http)},
      {"HTTP/2 200\r\n\r\n", true, std::unexpected(not_http)},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", true, std::unexpected(not_http)},
      {std::string(20000, 'h'), false, std::unexpected(not_http)},
      {"HTTP/1.1 200 OK", true, std::unexpected(not_http)},
      {over_limit, false, std::unexpected(too_much)},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kLocalBodyLimit + 1, 'x'), true, std::unexpected(too_much)},
  };
  for (const Case& c : cases) {
    RawTcpFixture server({.reply = c.reply, .close_after = c.close_after, .silent = false});
    const LocalSent sent = send_local_request(TestReach(server.port()), LocalRequest{.path = "/v1/api/info"});
    EXPECT_EQ(sent.result, c.result) << c.reply.substr(0, 60);
  }
}

TEST(LocalHttpRequest, NoServerACancelAndASilentServer) {
  const std::uint16_t nobody = test::free_loopback_port();
  const LocalSent refused = send_local_request(TestReach(nobody), LocalRequest{.path = "/v1/api/info"});
  EXPECT_EQ(refused.result, std::unexpected(std::string("Nothing answered on the server's admin port.")));
  EXPECT_EQ(refused.lines, std::vector<std::string>{fmt::format(
                               "extension local http: GET 127.0.0.1:{}/v1/api/info -> unreachable", nobody)});

  RawTcpFixture silent({.reply = "", .close_after = false, .silent = true});
  const LocalSent at_once =
      send_local_request(TestReach(silent.port()), LocalRequest{.path = "/v1/api/info"}, "rest", [] { return true; });
  EXPECT_EQ(at_once.result, std::unexpected(std::string("The start was cancelled.")));
  EXPECT_EQ(at_once.lines, std::vector<std::string>{fmt::format(
                               "extension local http: GET 127.0.0.1:{}/v1/api/info -> cancelled", silent.port())});
  EXPECT_EQ(silent.connections(), 0u);

  const auto began = std::chrono::steady_clock::now();
  const LocalSent waited = send_local_request(
      TestReach(silent.port()), LocalRequest{.path = "/v1/api/info"}, "rest", [] { return false; },
      LocalLimits{.answer = std::chrono::seconds(1)});
  EXPECT_EQ(waited.result, std::unexpected(std::string("The server did not answer in time.")));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
}

// The program's own answer time, in real time.
TEST(LocalHttpRequest, ASilentServerRunsOutTheFifteenSeconds) {
  RawTcpFixture silent({.reply = "", .close_after = false, .silent = true});
  const auto began = std::chrono::steady_clock::now();
  const LocalSent waited = send_local_request(TestReach(silent.port()), LocalRequest{.path = "/v1/api/info"});
  EXPECT_EQ(waited.result, std::unexpected(std::string("The server did not answer in time.")));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 17s);
}

TEST(LocalHttpRequest, TheDiagnosticLineLeavesTheQueryOutAndQuietOnesSpeakOnlyOfTrouble) {
  RawTcpFixture ok({.reply = kLocalOk});
  const LocalSent loud = send_local_request(TestReach(ok.port()), LocalRequest{.path = "/v1/api/players?token=abc"});
  EXPECT_EQ(loud.lines, std::vector<std::string>{
                            fmt::format("extension local http: GET 127.0.0.1:{}/v1/api/players -> 200", ok.port())});
  RawTcpFixture ok_again({.reply = kLocalOk});
  EXPECT_TRUE(send_local_request(TestReach(ok_again.port()), LocalRequest{.path = "/v1/api/players", .quiet = true})
                  .lines.empty());
  RawTcpFixture unauthorised({.reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"});
  const LocalSent quiet =
      send_local_request(TestReach(unauthorised.port()), LocalRequest{.path = "/v1/api/players", .quiet = true});
  EXPECT_EQ(quiet.lines, std::vector<std::string>{fmt::format(
                             "extension local http: GET 127.0.0.1:{}/v1/api/players -> 401", unauthorised.port())});
}

TEST(LocalHttpReadResponse, ReadsTheWholeBufferEachTime) {
  using Outcome = LocalReadOutcome;
  EXPECT_TRUE(std::holds_alternative<LocalIncomplete>(local_http_read_response("", false)));
  EXPECT_TRUE(std::holds_alternative<LocalIncomplete>(local_http_read_response("HTTP/1.1 200 OK\r\n", false)));
  EXPECT_TRUE(std::holds_alternative<LocalIncomplete>(
      local_http_read_response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false)));
  EXPECT_TRUE(std::holds_alternative<LocalIncomplete>(local_http_read_response("HTTP/1.1 200 OK\r\n\r\nab", false)));
  EXPECT_EQ(local_http_read_response("HTTP/1.1 200 OK\r\n\r\nab", true), Outcome(LocalResponse{200, "ab"}));
  EXPECT_EQ(local_http_read_response("HTTP/1.1 100 Continue\r\n\r\n", false), Outcome(LocalResponse{100, ""}));
  EXPECT_EQ(local_http_read_response("HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n", false),
            Outcome(LocalResponse{304, ""}));
  // The last of repeated headers decides; chunked goes before a length.
  EXPECT_EQ(local_http_read_response("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nab", false),
            Outcome(LocalResponse{200, "a"}));
  EXPECT_EQ(local_http_read_response(
                "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\nab\r\n0\r\n", false),
            Outcome(LocalResponse{200, "ab"}));
}

// The read loop hands the reader a buffer that grows by whatever each read brought; in any
// pieces it must say, at every step, what a reading of the whole buffer says.
TEST(LocalAnswerReader, ReadsAnAnswerInPiecesAsTheWholeBufferReadsIt) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string half_limit_chunk =
      fmt::format("{:x}\r\n{}\r\n", kLocalBodyLimit / 2, std::string(kLocalBodyLimit / 2, 'c'));
  const std::vector<std::string> answers{
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\n\r\nto the end",
      "HTTP/1.1 100 Continue\r\n\r\nmore",
      "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n",
      "HTTP/1.1 200 OK",
      std::string(20000, 'h'),
      chunked_head + "5;x=y\r\nhello\r\n3\r\nabcXY10\r\n0123456789abcdef\r\n0\r\n\r\n",
      chunked_head + "3\r\nabc\r\nzz\r\n0\r\n\r\n",
      chunked_head + "\r\n",
      chunked_head + "5\r\nhel",
      chunked_head + half_limit_chunk + half_limit_chunk + "1\r\nx\r\n0\r\n",
      chunked_head + half_limit_chunk + half_limit_chunk + "0\r\n",
  };
  for (const std::string& answer : answers) {
    const std::vector<std::size_t> pieces =
        answer.size() > 20000 ? std::vector<std::size_t>{65537} : std::vector<std::size_t>{1, 2, 3, 5, 8192};
    for (const std::size_t piece : pieces) {
      LocalAnswerReader reader;
      for (std::size_t end = 0;; end = std::min(end + piece, answer.size())) {
        const std::string_view received = std::string_view(answer).substr(0, end);
        const LocalReadOutcome outcome = reader.read(received, false);
        ASSERT_EQ(outcome, local_http_read_response(received, false)) << answer.substr(0, 60) << " at " << end;
        if (!std::holds_alternative<LocalIncomplete>(outcome)) break;
        if (end == answer.size()) {
          EXPECT_EQ(reader.read(received, true), local_http_read_response(received, true)) << answer.substr(0, 60);
          break;
        }
      }
    }
  }
}

TEST(DecodeChunkedBody, ChunksSizesAndExtensions) {
  struct Case {
    std::string bytes;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases{
      {"5;x=y\r\nhello\r\n0\r\n\r\n", "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n", "abcde"},
      {" A \r\n0123456789XX0\r\n", "0123456789"},  // the two bytes after the data are skipped
      {"+2\r\nab\r\n0\r\n", "ab"},
      {"0\r\n", ""},
      {"5\r\nhel", std::nullopt},
      {"5\r\nhello", std::nullopt},
      {"zz\r\n", std::nullopt},
      {"-1\r\nx\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"ffffffffffffffff\r\nab\r\n", std::nullopt},
      {"2\r\nab\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_chunked_body(c.bytes), c.body) << c.bytes;
}

}  // namespace
}  // namespace vantrel::supervisor
