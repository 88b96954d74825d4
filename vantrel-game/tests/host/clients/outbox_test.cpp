#include "game/host/clients/outbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "core/json/parse.hpp"

namespace vantrel::game::host {
namespace {

OutgoingLine line_of(std::size_t bytes) {
  return std::make_shared<const std::string>(std::string(bytes - 1, 'x') + "\n");
}

// The server and count of each notice among `taken`, the lines before the first other line.
std::map<std::string, std::uint64_t> notices_before_the_rest(const std::vector<TakenLine>& taken, std::size_t& rest) {
  std::map<std::string, std::uint64_t> notices;
  rest = 0;
  for (; rest < taken.size(); ++rest) {
    const auto event = core::json::parse_value(*taken[rest].line);
    if (!event || !event->is_object() || event->value("stream", "") != "host") break;
    std::string count = event->value("line", "").substr(std::string_view("[Vantrel] ").size());
    std::erase(count, ',');
    notices[event->value("serverId", "")] = std::stoull(count);
  }
  return notices;
}

// Console lines a client misses, however they are missed (given way once more than the
// soft bound of them waits, or dropped from the host's backlog), are counted per server,
// and the writer's next take begins with one line per server that says how many.
TEST(ClientOutbox, ConsoleLinesAClientMissesAreCountedPerServerAndToldBeforeTheNextLine) {
  auto flow = std::make_shared<ClientFlow>();
  // A backlog twice the soft bound: the client misses lines where its own bound says so.
  ConsoleBacklog backlog(2 * kClientSoftBound);
  auto outbox = std::make_shared<ClientOutbox>(flow, backlog);
  const ConsoleSource a = backlog.source("a");
  const ConsoleSource b = backlog.source("b");
  EXPECT_EQ(backlog.source("a"), a);

  constexpr std::size_t kLine = 1024;
  constexpr int kLines = 5'000;
  for (int i = 0; i < kLines; ++i) backlog.append(line_of(kLine), backlog.next_serial(), i % 2 == 0 ? a : b);
  const std::size_t kept = kClientSoftBound / kLine;
  EXPECT_EQ(outbox->waiting(), kept);
  EXPECT_EQ(outbox->push(line_of(kLine), backlog.next_serial()), ClientOutbox::Push::kept);
  backlog.append(line_of(kLine), backlog.next_serial(), a);

  // The first 905 lines gave way: 453 of a, 452 of b.
  const std::uint64_t missed = kLines + 1 - kept;
  std::vector<TakenLine> taken;
  ASSERT_TRUE(outbox->take(taken, 256 * 1024));
  std::size_t rest = 0;
  const auto notices = notices_before_the_rest(taken, rest);
  EXPECT_EQ(notices, (std::map<std::string, std::uint64_t>{{"a", (missed + 1) / 2}, {"b", missed / 2}}));
  ASSERT_LT(rest, taken.size());
  EXPECT_EQ(taken[rest].line->size(), kLine);
  EXPECT_TRUE(taken[rest].console);

  // Counted once: the next takes tell of none, and bring every line kept.
  std::size_t lines = taken.size() - rest;
  for (taken.clear(); outbox->waiting() > 0; taken.clear()) {
    ASSERT_TRUE(outbox->take(taken, 256 * 1024));
    EXPECT_EQ(notices_before_the_rest(taken, rest), (std::map<std::string, std::uint64_t>{}));
    lines += taken.size();
  }
  EXPECT_EQ(lines, kept + 1);

  // Lines the host's backlog drops before the client gets to them are counted too.
  for (std::uint64_t i = 0; i < 2 * kClientSoftBound / kLine + 10; ++i) {
    backlog.append(line_of(kLine), backlog.next_serial(), b);
  }
  EXPECT_EQ(outbox->push(line_of(kLine), backlog.next_serial()), ClientOutbox::Push::kept);
  ASSERT_TRUE(outbox->take(taken, 256 * 1024));
  EXPECT_EQ(notices_before_the_rest(taken, rest),
            (std::map<std::string, std::uint64_t>{{"b", 2 * kClientSoftBound / kLine + 10 - kept}}));
}

TEST(ClientOutbox, AConsoleLineBehindTwentyThousandWaitingIsMissedAndCounted) {
  auto flow = std::make_shared<ClientFlow>();
  ConsoleBacklog backlog;
  auto outbox = std::make_shared<ClientOutbox>(flow, backlog);
  const ConsoleSource source = backlog.source("s1");
  for (std::uint64_t i = 0; i < kConsoleLineBacklog; ++i) backlog.append(line_of(2), backlog.next_serial(), source);
  EXPECT_EQ(outbox->waiting(), kConsoleLineBacklog);
  backlog.append(line_of(2), backlog.next_serial(), source);
  EXPECT_EQ(outbox->waiting(), kConsoleLineBacklog);
  // Other lines still come, and take the room of one more console line.
  EXPECT_EQ(outbox->push(line_of(2), backlog.next_serial()), ClientOutbox::Push::kept);
  EXPECT_EQ(outbox->waiting(), kConsoleLineBacklog);
  std::vector<TakenLine> taken;
  ASSERT_TRUE(outbox->take(taken, 256 * 1024));
  std::size_t rest = 0;
  EXPECT_EQ(notices_before_the_rest(taken, rest), (std::map<std::string, std::uint64_t>{{"s1", 2}}));
}

TEST(ClientOutbox, TheNoticeIsAConsoleLineOfTheServerThatSaysHowManyLinesWereNotShown) {
  struct Case {
    std::uint64_t lines;
    const char* text;
  };
  const Case cases[] = {
      {1, "[Vantrel] 1 console line was not shown here."},
      {999, "[Vantrel] 999 console lines were not shown here."},
      {12'345, "[Vantrel] 12,345 console lines were not shown here."},
      {1'234'567, "[Vantrel] 1,234,567 console lines were not shown here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(missed_lines_notice("s\"1", c.lines),
              fmt::format(R"({{"event":"server-log","line":"{}","serverId":"s\"1","stream":"host"}})"
                          "\n",
                          c.text));
  }
}

}  // namespace
}  // namespace vantrel::game::host
