#include "game/host/client_outbox.hpp"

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

// Console lines a client misses, however they are missed (pushed out by newer ones once
// the soft bound is reached, given way to a line that cannot be skipped, or never kept),
// are counted per server, and the writer's next take begins with one line per server
// that says how many.
TEST(ClientOutbox, ConsoleLinesAClientMissesAreCountedPerServerAndToldBeforeTheNextLine) {
  auto flow = std::make_shared<ClientFlow>();
  ClientOutbox outbox(flow);
  ConsoleBacklog backlog;
  const ConsoleSource a = backlog.source("a");
  const ConsoleSource b = backlog.source("b");
  EXPECT_EQ(backlog.source("a"), a);

  constexpr std::size_t kLine = 1024;
  constexpr int kLines = 5'000;
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(outbox.push(line_of(kLine), backlog.next_serial(), i % 2 == 0 ? a : b), ClientOutbox::Push::kept);
  }
  const std::size_t kept = kClientSoftBound / kLine;
  EXPECT_EQ(outbox.waiting(), kept);
  // A line that cannot give way takes the room of every console line waiting; one more
  // console line then finds none.
  EXPECT_EQ(outbox.push(line_of(kClientSoftBound), backlog.next_serial(), nullptr), ClientOutbox::Push::kept);
  EXPECT_EQ(outbox.push(line_of(kLine), backlog.next_serial(), a), ClientOutbox::Push::skipped);

  std::vector<TakenLine> taken;
  ASSERT_TRUE(outbox.take(taken, 256 * 1024));
  std::size_t rest = 0;
  const auto notices = notices_before_the_rest(taken, rest);
  EXPECT_EQ(notices, (std::map<std::string, std::uint64_t>{{"a", kLines / 2 + 1}, {"b", kLines / 2}}));
  ASSERT_EQ(rest + 1, taken.size());
  EXPECT_EQ(taken[rest].line->size(), kClientSoftBound);
  EXPECT_FALSE(taken[rest].console);

  // Counted once: the next take tells of none.
  EXPECT_EQ(outbox.push(line_of(kLine), backlog.next_serial(), nullptr), ClientOutbox::Push::kept);
  taken.clear();
  ASSERT_TRUE(outbox.take(taken, 256 * 1024));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].line->size(), kLine);
}

TEST(ClientOutbox, AConsoleLineBehindTwentyThousandWaitingIsMissedAndCounted) {
  auto flow = std::make_shared<ClientFlow>();
  ClientOutbox outbox(flow);
  ConsoleBacklog backlog;
  const ConsoleSource source = backlog.source("s1");
  for (std::uint64_t i = 0; i < kConsoleLineBacklog; ++i) {
    ASSERT_EQ(outbox.push(line_of(2), backlog.next_serial(), source), ClientOutbox::Push::kept);
  }
  EXPECT_EQ(outbox.push(line_of(2), backlog.next_serial(), source), ClientOutbox::Push::skipped);
  // Other lines still come.
  EXPECT_EQ(outbox.push(line_of(2), backlog.next_serial(), nullptr), ClientOutbox::Push::kept);
  std::vector<TakenLine> taken;
  ASSERT_TRUE(outbox.take(taken, 256 * 1024));
  std::size_t rest = 0;
  EXPECT_EQ(notices_before_the_rest(taken, rest), (std::map<std::string, std::uint64_t>{{"s1", 1}}));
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
