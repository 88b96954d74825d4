#include "supervisor/rcon/websocket_rcon.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "rcon/peers.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::start_ws_peer;
using testing::WebSocketRconPeer;
using Outgoing = WebSocketRconPeer::Outgoing;

const std::string not_answering = "this server is not answering its console right now.";

TEST(WebSocketRcon, CommandAndAnswerRoundTrip) {
  auto peer = start_ws_peer({.password = "pw", .answer = [](std::string_view c) { return "did " + std::string(c); }});
  ASSERT_TRUE(peer);
  auto reply = rcon_ws_command({peer->address(), "pw"}, "say \"hi\"\n", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "did say \"hi\"\n");

  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, R"({"Identifier":7,"Message":"say \"hi\"\n","Name":"WebRcon"})");
  // The client says goodbye with a close frame.
  EXPECT_TRUE(peer->wait_for_close_frames(1, 10s));
}

TEST(WebSocketRcon, TakesOnlyTheFirstTextObjectWithIdentifierSeven) {
  auto peer = start_ws_peer({.respond = [](const WebSocketRconPeer::Request&) {
    return std::vector<Outgoing>{
        {R"({"Identifier":7,"Message":"binary"})", true},
        {"not json at all"},
        {R"({"Identifier":-1,"Message":"[12:00:00] console output","Type":"Generic"})"},
        {R"({"Identifier":0,"Message":"chat"})"},
        {R"({"Identifier":7.0,"Message":"float"})"},
        {R"({"Identifier":"7","Message":"string"})"},
        {R"({"Identifier":70,"Message":"seventy"})"},
        {R"([7,"array"])"},
        {R"({"Identifier":7,"Message":"the answer","Type":"Generic","Stacktrace":""})"},
        {R"({"Identifier":7,"Message":"too late"})"},
    };
  }});
  ASSERT_TRUE(peer);
  auto reply = rcon_ws_command({peer->address(), "secret"}, "status", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "the answer");
}

TEST(WebSocketRcon, AnswerWithoutTextualMessageIsEmpty) {
  for (const char* answer :
       {R"({"Identifier":7})", R"({"Identifier":7,"Message":42})", R"({"Identifier":7,"Message":null})"}) {
    SCOPED_TRACE(answer);
    auto peer =
        start_ws_peer({.respond = [&](const WebSocketRconPeer::Request&) { return std::vector<Outgoing>{{answer}}; }});
    ASSERT_TRUE(peer);
    auto reply = rcon_ws_command({peer->address(), "secret"}, "status", 5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "");
  }
}

TEST(WebSocketRcon, ServerThatNeverAnswersIsNotAnswering) {
  auto peer = start_ws_peer({.respond = [](const WebSocketRconPeer::Request&) {
    return std::vector<Outgoing>{{R"({"Identifier":1,"Message":"someone else's"})"}};
  }});
  ASSERT_TRUE(peer);
  auto reply = rcon_ws_command({peer->address(), "secret"}, "status", 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), not_answering);
}

TEST(WebSocketRcon, RefusalsAreNotAnsweringButABadAddressIsNamed) {
  auto peer = start_ws_peer({.password = "right"});
  ASSERT_TRUE(peer);
  RefusingPort refusing;
  struct Case {
    RconTarget target;
    std::string text;
  };
  const Case cases[] = {
      // A wrong password fails the handshake and is not told apart from other failures.
      {{peer->address(), "wrong"}, not_answering},
      {{refusing.address(), "right"}, not_answering},
      // Would make the handshake request malformed (or a second request).
      {{peer->address(), "right\r\nX-Injected: 1"}, not_answering},
      {{peer->address(), "ri ght"}, not_answering},
      {{"localhost:" + std::to_string(peer->port()), "right"}, "this server's console address is not a valid one."},
      {{"[::1]", "right"}, "this server's console address is not a valid one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.address + " " + c.target.password);
    auto reply = rcon_ws_command(c.target, "status", 5s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.text);
  }
  EXPECT_EQ(peer->refused_handshakes(), 1u);
  EXPECT_TRUE(peer->requests().empty());
}

// A reply up to the largest size comes through whatever its text costs on the wire (a
// control character is six bytes escaped), within a budget that covers that one reply
// alone; one byte more ends the exchange.
TEST(WebSocketRcon, RepliesUpToTheLargestSizeComeThroughWhateverTheirEscapes) {
  struct Case {
    const char* what;
    std::string written;  // the Message as the server writes it
    std::size_t size;     // the reply's size, none when too large
  };
  std::string control_characters;
  for (int i = 0; i < 2'800'000; ++i) control_characters += "\\u0001";
  const Case cases[] = {
      {"the largest", std::string(rcon_max_reply_bytes, 'x'), rcon_max_reply_bytes},
      {"2.8 MB of control characters", control_characters, 2'800'000},
      {"one byte too many", std::string(rcon_max_reply_bytes + 1, 'x'), 0},
  };
  const std::string head = R"({"Identifier":7,"Message":")";
  const std::string tail = R"(","Type":"Generic"})";
  for (const Case& c : cases) {
    auto peer = start_ws_peer({.respond = [&](const WebSocketRconPeer::Request&) {
      return std::vector<Outgoing>{{head + c.written + tail}};
    }});
    ASSERT_TRUE(peer);
    SCOPED_TRACE(c.what);
    RconReplyShare share(std::make_shared<RconReplyBudget>(rcon_max_reply_bytes));
    auto reply = rcon_ws_command({peer->address(), "secret"}, "dump", 30s, &share);
    if (c.size != 0) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->size(), c.size);
      EXPECT_EQ(reply->find_first_not_of(c.size == rcon_max_reply_bytes ? 'x' : '\x01'), std::string::npos);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), not_answering);
    }
  }
}

TEST(WebSocketRcon, ConnectionClosedBeforeTheAnswerIsNotAnswering) {
  auto peer = start_ws_peer({.respond = [](const WebSocketRconPeer::Request&) {
    return std::vector<Outgoing>{{R"({"Identifier":0,"Message":"bye"})"}};
  }});
  ASSERT_TRUE(peer);
  const RconTarget target{peer->address(), "secret"};
  auto stopping = std::async(std::launch::async, [&] {
    // Once the request is in, go away without answering.
    EXPECT_TRUE(peer->wait_for_requests(1, 30s));
    peer->stop();
  });
  auto reply = rcon_ws_command(target, "status", 30s);
  stopping.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), not_answering);
}

}  // namespace
}  // namespace vantrel::supervisor
