#include "supervisor/rcon/kept_connections.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "rcon/peers.hpp"
#include "supervisor/rcon/source_rcon.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::SourceRconPeer;
using testing::start_source_peer;

const std::string not_answering = "this server is not answering its console right now.";
const std::string too_long = "that command is too long for this server's console.";

std::string answer_of(std::string_view command) { return "done: " + std::string(command); }

TEST(KeptRcon, OneConnectionServesTenThousandCommands) {
  auto peer = start_source_peer({.answer = answer_of});
  ASSERT_TRUE(peer);
  const RconTarget target{peer->address(), "secret"};
  for (int i = 0; i < 10000; ++i) {
    const std::string command = "list " + std::to_string(i);
    auto reply = rcon_tcp_command(target, command, 15s);
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    ASSERT_EQ(*reply, answer_of(command));
  }
  EXPECT_EQ(peer->connections_accepted(), 1u);
  EXPECT_EQ(peer->logins(), 1u);
}

TEST(KeptRcon, ReconnectsOnceWhenTheServerDroppedTheConnection) {
  auto peer = start_source_peer({.answer = answer_of});
  ASSERT_TRUE(peer);
  const RconTarget target{peer->address(), "secret"};
  ASSERT_TRUE(rcon_tcp_command(target, "before", 5s));

  peer->drop_connections();  // as a server restart looks from here
  ASSERT_TRUE(peer->wait_for_open_connections(0, 10s));
  auto reply = rcon_tcp_command(target, "after", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, answer_of("after"));
  EXPECT_EQ(peer->connections_accepted(), 2u);
  EXPECT_EQ(peer->logins(), 2u);
}

TEST(KeptRcon, ServerGoneFailsAndALaterCommandConnectsAgain) {
  auto peer = start_source_peer({.answer = answer_of});
  ASSERT_TRUE(peer);
  const std::uint16_t port = peer->port();
  const RconTarget target{peer->address(), "secret"};
  ASSERT_TRUE(rcon_tcp_command(target, "before", 5s));

  peer.reset();
  auto gone = rcon_tcp_command(target, "while away", 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), not_answering);

  peer = start_source_peer({.port = port, .answer = answer_of});
  ASSERT_TRUE(peer);
  auto reply = rcon_tcp_command(target, "back", 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, answer_of("back"));
}

TEST(KeptRcon, FailuresGiveTheirTextsAndDropTheConnection) {
  struct Case {
    SourceRconPeer::Mode mode;
    std::chrono::seconds limit;  // short only where the limit has to run out
    std::string text;
  };
  const Case cases[] = {
      {SourceRconPeer::Mode::silent, 1s, "the server took the command and sent no reply."},
      {SourceRconPeer::Mode::close_on_command, 10s, not_answering},
      {SourceRconPeer::Mode::drop_mid_answer, 10s, not_answering},
      {SourceRconPeer::Mode::bad_size, 10s, "this server's console sent something unreadable."},
      // A reply that never ends, and packets of no concern that never end, are cut off.
      {SourceRconPeer::Mode::flood_reply, 10s, not_answering},
      {SourceRconPeer::Mode::flood_foreign, 10s, not_answering},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto peer = start_source_peer({.answer = answer_of});
    ASSERT_TRUE(peer);
    const RconTarget target{peer->address(), "secret"};
    ASSERT_TRUE(rcon_tcp_command(target, "first", 5s));

    peer->set_behaviour({.mode = c.mode});
    auto reply = rcon_tcp_command(target, "list", c.limit);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.text);

    // The failed connection is closed, and the next command logs in afresh.
    EXPECT_TRUE(peer->wait_for_open_connections(0, 10s));
    peer->set_behaviour({});
    auto again = rcon_tcp_command(target, "again", 5s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, answer_of("again"));
  }
}

TEST(KeptRcon, BusyConnectionSendsTheSecondCommandOverItsOwn) {
  auto peer = start_source_peer({.answer = answer_of});
  ASSERT_TRUE(peer);
  const RconTarget target{peer->address(), "secret"};
  ASSERT_TRUE(rcon_tcp_command(target, "warm up", 5s));
  ASSERT_EQ(peer->connections_accepted(), 1u);

  peer->set_behaviour({.delay = 1500ms});
  auto first = std::async(std::launch::async, [&] { return rcon_tcp_command(target, "slow", 15s); });
  ASSERT_TRUE(peer->wait_for_commands(2, 30s));
  // The kept connection is held by "slow" for longer than the second command waits.
  auto second = rcon_tcp_command(target, "meanwhile", 15s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, answer_of("meanwhile"));
  auto slow = first.get();
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(*slow, answer_of("slow"));
  EXPECT_EQ(peer->connections_accepted(), 2u);

  // The separate connection was the second command's alone; the kept one goes on.
  peer->set_behaviour({});
  ASSERT_TRUE(rcon_tcp_command(target, "after", 5s));
  EXPECT_EQ(peer->connections_accepted(), 2u);
}

TEST(KeptRcon, ForgottenTargetConnectsAgain) {
  auto peer = start_source_peer();
  ASSERT_TRUE(peer);
  const RconTarget target{peer->address(), "secret"};
  ASSERT_TRUE(rcon_tcp_command(target, "one", 5s));
  forget_rcon_connection(target);
  forget_rcon_connection({peer->address(), "never used"});
  EXPECT_TRUE(peer->wait_for_open_connections(0, 10s));  // the last holder let go
  ASSERT_TRUE(rcon_tcp_command(target, "two", 5s));
  EXPECT_EQ(peer->connections_accepted(), 2u);
}

TEST(KeptRcon, EachPasswordHasItsOwnConnection) {
  auto peer = start_source_peer({.password = "right"});
  ASSERT_TRUE(peer);
  auto refused = rcon_tcp_command({peer->address(), "wrong"}, "list", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this server refused the console password.");
  ASSERT_TRUE(rcon_tcp_command({peer->address(), "right"}, "list", 5s));
  ASSERT_TRUE(rcon_tcp_command({peer->address(), "right"}, "list", 5s));
  EXPECT_EQ(peer->connections_accepted(), 2u);
  EXPECT_EQ(peer->logins(), 1u);
}

// Both TCP clients: the length limit is checked before anything is sent, and the
// opening failures read the same.
TEST(KeptRcon, BothTcpClientsShareLimitsAndTexts) {
  using Client = std::expected<std::string, std::string> (*)(const RconTarget&, std::string_view, std::chrono::seconds,
                                                             RconReplyShare*);
  for (Client client : {&rcon_tcp_command, &rcon_tcp_command_once}) {
    auto peer = start_source_peer({.password = "right"});
    ASSERT_TRUE(peer);
    const RconTarget target{peer->address(), "right"};

    const std::string longest(4096, 'x');
    auto sent = client(target, longest, 5s, nullptr);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, longest);
    ASSERT_FALSE(peer->commands().empty());
    EXPECT_EQ(peer->commands()[0].text, longest);

    const std::size_t connections = peer->connections_accepted();
    auto refused = client(target, longest + "x", 5s, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_long);
    EXPECT_EQ(peer->connections_accepted(), connections);

    RefusingPort refusing;
    struct Case {
      RconTarget target;
      std::string text;
    };
    const Case cases[] = {
        {{peer->address(), "wrong"}, "this server refused the console password."},
        {{refusing.address(), "right"}, not_answering},
        {{"localhost:" + std::to_string(peer->port()), "right"}, "this server's console address is not a valid one."},
    };
    for (const Case& c : cases) {
      auto reply = client(c.target, "list", 5s, nullptr);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor
