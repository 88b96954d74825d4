#include "core/reporting/console_replies.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::reporting {
namespace {

TEST(PlayerCountReply, ReadsCountLimitAndPlayers) {
  const auto empty = parse_player_count_reply("There are 0 of a max of 20 players online:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->max, 20u);
  EXPECT_TRUE(empty->players.empty());

  const auto two = parse_player_count_reply(
      "[12:00:00] [Server thread/INFO]: There are 2 of a max of 10 players online: Steve "
      "(069A79F4-44E9-4726-A5BE-FCA90E38AAF5), [Mod]: Alex (853c80ef-3c37-49fd-aa49-938b674adae6)");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count, 2u);
  EXPECT_EQ(two->max, 10u);
  const std::vector<ListedPlayer> expected = {{"Steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5"},
                                              {"Alex", "853c80ef-3c37-49fd-aa49-938b674adae6"}};
  EXPECT_EQ(two->players, expected);
}

TEST(PlayerCountReply, PartsThatFailAreLeftOut) {
  EXPECT_FALSE(parse_player_count_reply("There are 0 of a max of 20 players"));

  // No count part: the players alone.
  const auto list = parse_player_count_reply("players online: Steve (069a79f4-44e9-4726-a5be-fca90e38aaf5)");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->count);
  EXPECT_FALSE(list->max);
  ASSERT_EQ(list->players.size(), 1u);

  // A bad piece is skipped, the others still count.
  const auto mixed = parse_player_count_reply(
      "There are 3 of a max of 20 players online: NoId, Bad (069a79f4-44e9-4726-a5be-fca90e38aaf), "
      "Good (069a79f4-44e9-4726-a5be-fca90e38aaf5)");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->players.size(), 1u);
  EXPECT_EQ(mixed->players[0].name, "Good");

  struct Case {
    std::string_view reply;
  };
  // Each makes both count and limit absent.
  const Case no_count[] = {
      {"There are 1 of max 20 players online:"},
      {"There are x of a max of 20 players online:"},
      {"There are 1 of a max of  20 players online:"},
      {"There are 4294967296 of a max of 20 players online:"},
      {"There are 1 of a max of 4294967296 players online:"},
      {"There are 99999999999999999999 of a max of 20 players online:"},
  };
  for (const auto& c : no_count) {
    const auto reply = parse_player_count_reply(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    EXPECT_FALSE(reply->count) << c.reply;
    EXPECT_FALSE(reply->max) << c.reply;
  }
  const auto largest = parse_player_count_reply("There are 4294967295 of a max of 4294967295 players online:");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->count, 4294967295u);
}

TEST(PlayerCountReply, SplitsNameAndIdentifier) {
  struct Case {
    std::string_view piece;
    std::optional<ListedPlayer> player;
  };
  const Case cases[] = {
      {" Steve (069a79f4-44e9-4726-a5be-fca90e38aaf5)", ListedPlayer{"Steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
      {": Alex (069a79f4-44e9-4726-a5be-fca90e38aaf5)  ", ListedPlayer{"Alex", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
      {"[Team]:Bob (069a79f4-44e9-4726-a5be-fca90e38aaf5)",
       ListedPlayer{"Bob", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
      {"Steve 069a79f4-44e9-4726-a5be-fca90e38aaf5", std::nullopt},
      {"Steve (069a79f4-44e9-4726-a5be-fca90e38aaf5", std::nullopt},
      {"Steve (069a79f444e9-4726-a5be-fca90e38aaf5)", std::nullopt},
      {" (069a79f4-44e9-4726-a5be-fca90e38aaf5)", std::nullopt},
      {"Steve: (069a79f4-44e9-4726-a5be-fca90e38aaf5)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_name_and_id(c.piece), c.player) << c.piece;

  EXPECT_TRUE(is_uuid_text("069a79f4-44e9-4726-a5be-fca90e38aaf5"));
  EXPECT_FALSE(is_uuid_text("069a79f4-44e9-4726-a5be-fca90e38aaf5 "));
  EXPECT_FALSE(is_uuid_text("069a79f4-44e9-4726-a5be-fca90e38aaf"));
  EXPECT_FALSE(is_uuid_text("069a79g4-44e9-4726-a5be-fca90e38aaf5"));
}

TEST(ConsoleReplies, LeadingNumbersGameTimeAndNamespacedCommands) {
  EXPECT_EQ(read_leading_number("42 rest"), (std::pair<std::uint64_t, std::string_view>{42, " rest"}));
  EXPECT_EQ(read_leading_number("18446744073709551615"), (std::pair<std::uint64_t, std::string_view>{UINT64_MAX, ""}));
  EXPECT_FALSE(read_leading_number("18446744073709551616"));
  EXPECT_FALSE(read_leading_number(" 1"));
  EXPECT_FALSE(read_leading_number(""));

  EXPECT_EQ(parse_game_time_reply("[12:00] [Server thread/INFO]: The time is 24000"), 1200.0);
  EXPECT_EQ(parse_game_time_reply("The game time is 0"), 0.0);
  EXPECT_EQ(parse_game_time_reply("Gametime is 30"), 1.5);
  EXPECT_FALSE(parse_game_time_reply("The time is  24000"));
  EXPECT_FALSE(parse_game_time_reply("Unknown command"));

  EXPECT_EQ(minecraft_namespaced("list uuids", true), "minecraft:list uuids");
  EXPECT_EQ(minecraft_namespaced("list uuids", false), "list uuids");
}

}  // namespace
}  // namespace vantrel::core::reporting
