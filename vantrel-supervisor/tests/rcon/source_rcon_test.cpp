#include "supervisor/rcon/source_rcon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rcon/peers.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::SourceRconPeer;
using testing::start_source_peer;

const std::string not_answering = "this server is not answering its console right now.";

std::string numbered_text(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) text += std::to_string(i) + ",";
  text.resize(length);
  return text;
}

TEST(SourceRcon, OneOffCommandEndsAtTheMarkerAfterItsAnswer) {
  auto peer = start_source_peer({.password = "hunter2",
                                 .answer = [](std::string_view c) { return "ran " + std::string(c); },
                                 .empty_packet_before_login_answer = true});
  ASSERT_TRUE(peer);
  auto reply = rcon_tcp_command_once({peer->address(), "hunter2"}, "say hello", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "ran say hello");

  const auto commands = peer->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].id, 2);
  EXPECT_EQ(commands[0].text, "say hello");
  EXPECT_EQ(commands[1].id, 3);
  EXPECT_EQ(commands[1].text, "");
  // The one-off connection is closed once the reply is in.
  EXPECT_TRUE(peer->wait_for_open_connections(0, 10s));
}

TEST(SourceRcon, OneOffJoinsAReplySplitOverPackets) {
  const std::string long_reply = numbered_text(10000);
  auto peer = start_source_peer({.answer = [&](std::string_view c) { return c.empty() ? "" : long_reply; }});
  ASSERT_TRUE(peer);
  auto reply = rcon_tcp_command_once({peer->address(), "secret"}, "help", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, long_reply);
}

TEST(SourceRcon, OneOffNeverAnsweredIsNotAnswering) {
  auto peer = start_source_peer();
  ASSERT_TRUE(peer);
  peer->set_behaviour({.mode = SourceRconPeer::Mode::silent});
  auto reply = rcon_tcp_command_once({peer->address(), "secret"}, "list", 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), not_answering);
}

// A server that will not stop sending costs a command at most its reply limit: the
// command fails and its connection is closed.
TEST(SourceRcon, OneOffFloodedIsNotAnswering) {
  for (auto mode : {SourceRconPeer::Mode::flood_reply, SourceRconPeer::Mode::flood_foreign}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto peer = start_source_peer();
    ASSERT_TRUE(peer);
    peer->set_behaviour({.mode = mode});
    auto reply = rcon_tcp_command_once({peer->address(), "secret"}, "list", 10s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), not_answering);
    EXPECT_TRUE(peer->wait_for_open_connections(0, 10s));
  }
}

// Long replies up to the limit still come whole, from both clients.
TEST(SourceRcon, RepliesNearTheLimitComeWhole) {
  const std::string long_reply = numbered_text(rcon_max_reply_bytes - 4096);
  auto peer = start_source_peer({.answer = [&](std::string_view c) { return c.empty() ? "" : long_reply; }});
  ASSERT_TRUE(peer);
  auto once = rcon_tcp_command_once({peer->address(), "secret"}, "help", 15s);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->size(), long_reply.size());
  EXPECT_TRUE(*once == long_reply);

  auto connection = rcon_open_connection({peer->address(), "secret"}, 15s);
  ASSERT_TRUE(connection) << connection.error();
  auto kept = rcon_command_on_connection(*connection, "help", 15s);
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_TRUE(*kept == long_reply);
}

TEST(SourceRcon, CommandIdsWrapToTwo) {
  auto peer = start_source_peer();
  ASSERT_TRUE(peer);
  auto connection = rcon_open_connection({peer->address(), "secret"}, 5s);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->next_id, 2);
  connection->next_id = 2147483646;
  for (const char* command : {"a", "b", "c"}) {
    auto reply = rcon_command_on_connection(*connection, command, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, command);
  }
  const auto commands = peer->commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].id, 2147483646);
  EXPECT_EQ(commands[1].id, 2);
  EXPECT_EQ(commands[2].id, 3);
}

TEST(SourceRcon, LateAnswerIsSkippedByTheNextCommand) {
  auto peer = start_source_peer();
  ASSERT_TRUE(peer);
  auto connection = rcon_open_connection({peer->address(), "secret"}, 5s);
  ASSERT_TRUE(connection) << connection.error();

  peer->set_behaviour({.delay = 2000ms});
  auto late = rcon_command_on_connection(*connection, "first", 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, RconFailure::Kind::no_reply);

  // The answer to "first" arrives while "second" waits, and must not be taken for it.
  peer->set_behaviour({});
  auto reply = rcon_command_on_connection(*connection, "second", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "second");
}

TEST(SourceRcon, ReplyFragmentsJoinFromTheFullFragmentLengthOn) {
  struct Case {
    std::size_t fragment_bytes;
    std::size_t reply_bytes;
    std::size_t expected_bytes;
  };
  const Case cases[] = {
      {4096, 4085, 4085},
      {4096, 4086, 4086},
      {4086, 4086 * 2, 4086 * 2},
      {4096, 10000, 10000},
      // A first packet shorter than a full fragment ends the reply; the rest is a late
      // answer that the next command skips.
      {4085, 5000, 4085},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fragment_bytes << " " << c.reply_bytes);
    const std::string long_reply = numbered_text(c.reply_bytes);
    auto peer = start_source_peer(
        {.answer = [&](std::string_view command) { return command == "long" ? long_reply : std::string(command); },
         .fragment_bytes = c.fragment_bytes});
    ASSERT_TRUE(peer);
    auto connection = rcon_open_connection({peer->address(), "secret"}, 5s);
    ASSERT_TRUE(connection) << connection.error();
    auto reply = rcon_command_on_connection(*connection, "long", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, long_reply.substr(0, c.expected_bytes));
    auto next = rcon_command_on_connection(*connection, "next", 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "next");
  }
}

TEST(SourceRcon, ConnectionFailuresOfTheKeptFormAreClassified) {
  struct Case {
    SourceRconPeer::Mode mode;
    std::chrono::seconds limit;  // short only where the limit has to run out
    RconFailure::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {SourceRconPeer::Mode::silent, 1s, RconFailure::Kind::no_reply, ""},
      {SourceRconPeer::Mode::close_on_command, 10s, RconFailure::Kind::lost, ""},
      {SourceRconPeer::Mode::drop_mid_answer, 10s, RconFailure::Kind::text, not_answering},
      {SourceRconPeer::Mode::bad_size, 10s, RconFailure::Kind::text,
       "this server's console sent something unreadable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto peer = start_source_peer();
    ASSERT_TRUE(peer);
    auto connection = rcon_open_connection({peer->address(), "secret"}, 5s);
    ASSERT_TRUE(connection) << connection.error();
    peer->set_behaviour({.mode = c.mode});
    auto reply = rcon_command_on_connection(*connection, "list", c.limit);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().text, c.text);
  }
}

TEST(SourceRcon, OpeningRefusalsGiveTheirTexts) {
  auto peer = start_source_peer({.password = "right"});
  ASSERT_TRUE(peer);
  RefusingPort refusing;
  struct Case {
    RconTarget target;
    std::string text;
  };
  const Case cases[] = {
      {{peer->address(), "wrong"}, "this server refused the console password."},
      {{refusing.address(), "right"}, not_answering},
      {{"localhost:" + std::to_string(peer->port()), "right"}, "this server's console address is not a valid one."},
      {{"127.0.0.1", "right"}, "this server's console address is not a valid one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.address);
    auto connection = rcon_open_connection(c.target, 5s);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), c.text);
  }
  EXPECT_EQ(peer->connections_accepted(), 1u);  // only the wrong password got through to it
  EXPECT_EQ(peer->logins(), 0u);
  // A refused login closes the connection.
  EXPECT_TRUE(peer->wait_for_open_connections(0, 10s));
}

}  // namespace
}  // namespace vantrel::supervisor
