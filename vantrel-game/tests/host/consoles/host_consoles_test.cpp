#include "game/host/consoles/host_consoles.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::game::host_consoles {
namespace {

// A backend whose loop side is the test: commands are answered by `answer` (when set)
// on the calling thread, lines are collected.
struct ConsolesUnderTest {
  std::shared_ptr<ConsoleRegistry> registry = std::make_shared<ConsoleRegistry>();
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> shown;  // server id, line
  std::vector<std::pair<std::string, std::string>> commands;
  std::function<void(ConsoleReplySender&)> answer;
  HostConsoles consoles{registry,
                        [this](std::string id, std::string command, ConsoleReplySender reply) {
                          {
                            std::lock_guard guard(lock);
                            commands.emplace_back(std::move(id), std::move(command));
                          }
                          if (answer) answer(reply);
                        },
                        [this](std::string id, std::string line) {
                          std::lock_guard guard(lock);
                          shown.emplace_back(std::move(id), std::move(line));
                        }};
};

TEST(HostConsoles, ReadersSeeEachLineOnceAndLearnWhatTheLimitDropped) {
  ConsolesUnderTest t;
  console_registry_open(*t.registry, "s1", false);
  for (int i = 0; i < 2001; ++i) console_registry_insert(*t.registry, "s1", "line " + std::to_string(i));

  auto batch = t.consoles.read_console("s1", 0);
  ASSERT_EQ(batch.lines.size(), 2000u);
  EXPECT_EQ(batch.lines.front(), "line 1");
  EXPECT_TRUE(batch.fell_behind);
  EXPECT_EQ(batch.next_cursor, 2001u);
  batch = t.consoles.read_console("s1", batch.next_cursor);
  EXPECT_TRUE(batch.lines.empty());
  EXPECT_FALSE(batch.fell_behind);

  // A restart clears the lines but not the numbering: an old cursor sees no gap.
  console_registry_open(*t.registry, "s1", false);
  console_registry_insert(*t.registry, "s1", "after restart");
  batch = t.consoles.read_console("s1", 1500);
  EXPECT_EQ(batch.lines, std::vector<std::string>{"after restart"});
  EXPECT_FALSE(batch.fell_behind);
  EXPECT_EQ(batch.next_cursor, 2002u);

  // Unknown servers give nothing, at the reader's own position.
  batch = t.consoles.read_console("nobody", 7);
  EXPECT_TRUE(batch.lines.empty());
  EXPECT_EQ(batch.next_cursor, 7u);
  EXPECT_FALSE(batch.fell_behind);
}

TEST(HostConsoles, ListsOpenConsolesInByteOrderAndTheirAccessListSync) {
  ConsolesUnderTest t;
  for (const char* id : {"b", "a", "B", "_", "A"}) console_registry_open(*t.registry, id, std::string(id) == "a");
  console_registry_remove(*t.registry, "_");
  EXPECT_EQ(t.consoles.list_consoles(), (std::vector<std::string>{"A", "B", "a", "b"}));
  EXPECT_TRUE(t.consoles.syncs_access_lists("a"));
  EXPECT_FALSE(t.consoles.syncs_access_lists("b"));
  EXPECT_FALSE(t.consoles.syncs_access_lists("nobody"));
}

TEST(HostConsoles, APushedLineIsKeptPlainAndShownColoured) {
  ConsolesUnderTest t;
  console_registry_open(*t.registry, "s1", false);
  t.consoles.push_console_line("s1", "\x1b[31mred\x1b[0m notice");
  EXPECT_EQ(t.consoles.read_console("s1", 0).lines, std::vector<std::string>{"red notice"});
  ASSERT_EQ(t.shown.size(), 1u);
  EXPECT_EQ(t.shown[0], (std::pair<std::string, std::string>{"s1", "\x1b[31mred\x1b[0m notice"}));
}

TEST(HostConsoles, CommandsGetTheLoopsReplyAndOnlyNonBlankResponsesAreShown) {
  ConsolesUnderTest t;
  // A closed console is refused without asking the loop.
  EXPECT_EQ(t.consoles.send_console_command("s1", "list"), std::unexpected(std::string("The server is not running.")));
  EXPECT_TRUE(t.commands.empty());

  console_registry_open(*t.registry, "s1", false);
  struct Case {
    ConsoleReply reply;
    bool shown;
  };
  const std::vector<Case> cases = {
      {ConsoleReply("There are 0 players"), true},
      {ConsoleReply(" \n\t"), false},
      {ConsoleReply(std::unexpected("The server is not running.")), false},
  };
  for (const auto& c : cases) {
    t.shown.clear();
    t.answer = [&](ConsoleReplySender& reply) { EXPECT_TRUE(reply.send(c.reply)); };
    EXPECT_EQ(t.consoles.send_console_command("s1", "list"), c.reply);
    EXPECT_EQ(t.shown.size(), c.shown ? 1u : 0u);
  }
  EXPECT_EQ(t.commands.back(), (std::pair<std::string, std::string>{"s1", "list"}));
  // Nothing is recorded in the history.
  EXPECT_TRUE(t.consoles.read_console("s1", 0).lines.empty());

  // A loop that lets go of the reply without answering: no answer, at once.
  t.answer = [](ConsoleReplySender& reply) { reply.reset(); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t.consoles.send_console_command("s1", "list"), std::unexpected(std::string("The server did not answer.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, console_reply_wait);
}

}  // namespace
}  // namespace vantrel::game::host_consoles
