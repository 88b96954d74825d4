#include "core/engine/client/join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::core::client {
namespace {

using Lines = std::vector<std::string>;

TEST(IsStoreProductId, TwelveCapitalsAndDigits) {
  EXPECT_TRUE(is_store_product_id("9NBLGGH4R315"));
  EXPECT_FALSE(is_store_product_id("9nblggh4r315"));
  EXPECT_FALSE(is_store_product_id("9NBLGGH4R31"));
  EXPECT_FALSE(is_store_product_id("9NBLGGH4R3155"));
  EXPECT_FALSE(is_store_product_id("9NBLGGH4R31-"));
}

TEST(IsPackageFamilyName, NameThenPublisherHash) {
  EXPECT_TRUE(is_package_family_name("Microsoft.MinecraftUWP_8wekyb3d8bbwe"));
  EXPECT_FALSE(is_package_family_name("a_b_8wekyb3d8bbwe"));  // split at the last "_": "a_b" holds one
  EXPECT_TRUE(is_package_family_name("Pal-World.2_8wekyb3d8bbwe"));
  EXPECT_FALSE(is_package_family_name("ab_8wekyb3d8bbwe"));
  EXPECT_TRUE(is_package_family_name(std::string(50, 'a') + "_8wekyb3d8bbwe"));
  EXPECT_FALSE(is_package_family_name(std::string(51, 'a') + "_8wekyb3d8bbwe"));
  EXPECT_FALSE(is_package_family_name("Vendor.Game_8WEKYB3D8BBWE"));
  EXPECT_FALSE(is_package_family_name("Vendor.Game_8wekyb3d8bbw"));
  EXPECT_FALSE(is_package_family_name("Vendor.Game8wekyb3d8bbwe"));
}

TEST(ParseJoinTemplate, OneOrTwoPlaceholders) {
  using Parsed = std::optional<Lines>;
  EXPECT_EQ(parse_join_template("{host}"), (Parsed{{"host"}}));
  EXPECT_EQ(parse_join_template("{port:game}"), (Parsed{{"port:game"}}));
  EXPECT_EQ(parse_join_template("{host}:{port:game}"), (Parsed{{"host", "port:game"}}));
  EXPECT_EQ(parse_join_template("{port:a}:{port:b}"), (Parsed{{"port:a", "port:b"}}));
  EXPECT_EQ(parse_join_template("{host}:{host}"), (Parsed{{"host", "host"}}));
  EXPECT_EQ(parse_join_template("{port:" + std::string(32, 'x') + "}"), (Parsed{{"port:" + std::string(32, 'x')}}));
  for (const std::string& refused : Lines{"{Host}", "{port:}", "{port:a b}", "{host}:{port:a}:{port:b}", "x{host}",
                                          "{host} ", "{host}{port:a}", "{}", "host", "{port:a.b}"}) {
    EXPECT_EQ(parse_join_template(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(parse_join_template("{port:" + std::string(33, 'x') + "}"), std::nullopt);
}

TEST(TemplatePortNames, NamesOfThePortPlaceholders) {
  EXPECT_EQ(template_port_names({"host", "port:game"}), Lines{"game"});
  EXPECT_EQ(template_port_names({"port:a", "port:b"}), (Lines{"a", "b"}));
  EXPECT_EQ(template_port_names({"host"}), Lines{});
}

TEST(CheckJoinArgs, CountThenEachElement) {
  const std::string count = "client.joinArgs has 1 to 16 elements";
  EXPECT_EQ(check_join_args({}), count);
  EXPECT_EQ(check_join_args(Lines(17, "-x")), count);
  EXPECT_EQ(check_join_args(Lines(16, "-x")), std::nullopt);
  EXPECT_EQ(check_join_args({"+connect", "{host}:{port:game}"}), std::nullopt);
  EXPECT_EQ(check_join_args({"-applaunch", "-a.b_c-d", "-" + std::string(31, 'a')}), std::nullopt);
  for (const std::string& refused : Lines{"-1x", "--x", "+", "-" + std::string(32, 'a'), "connect", "-a/b"}) {
    EXPECT_EQ(
        check_join_args({"+connect", refused, "also bad"}),
        "client.joinArgs element \"" + refused + "\" is not a flag, {host}, {port:<name>} or the two joined by ':'")
        << refused;
  }
}

const LinkRecord kLink{.host = "play.example.net", .forward_ports = {{"game", 34567}, {"query", 27015}, {"closed", 0}}};
constexpr std::string_view kCouldNotOpen =
    "Vantrel could not open this game's join link. Copy the address and join from the game instead.";
constexpr std::string_view kNoPort =
    "Vantrel does not have a public port for this server yet. Wait for it to finish starting, then try again.";
constexpr std::string_view kNoWay = "This game does not provide a way to join from Vantrel.";

TEST(BuildJoinArgs, FlagsStayAndTemplatesTakeTheLinksValues) {
  using Built = std::expected<Lines, std::string>;
  struct Case {
    Lines args;
    LinkRecord link;
    Built built;
  };
  const LinkRecord dash{.host = "-h", .forward_ports = kLink.forward_ports};
  const LinkRecord long_host{.host = std::string(254, 'a'), .forward_ports = kLink.forward_ports};
  const LinkRecord longest_host{.host = std::string(253, 'a'), .forward_ports = kLink.forward_ports};
  const std::vector<Case> cases = {
      {{"+connect", "{host}:{port:game}"}, kLink, Lines{"+connect", "play.example.net:34567"}},
      {{"{port:query}", "-x", "{host}"}, kLink, Lines{"27015", "-x", "play.example.net"}},
      {{"{port:game}:{port:query}"}, kLink, Lines{"34567:27015"}},
      {{"{host}"}, longest_host, Lines{std::string(253, 'a')}},
      {{"+connect", "{host}"}, dash, std::unexpected(std::string(kCouldNotOpen))},
      {{"{host}"}, long_host, std::unexpected(std::string(kCouldNotOpen))},
      {{"{host}"}, LinkRecord{.host = "a_b", .forward_ports = {}}, std::unexpected(std::string(kCouldNotOpen))},
      {{"{port:closed}"}, kLink, std::unexpected(std::string(kNoPort))},
      {{"{host}:{port:missing}"}, kLink, std::unexpected(std::string(kNoPort))},
      {{"connect", "{host}"}, kLink, std::unexpected(std::string(kCouldNotOpen))},
      {{}, kLink, std::unexpected(std::string(kCouldNotOpen))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_join_args(c.args, c.link), c.built) << ::testing::PrintToString(c.args);
  }
}

TEST(BuildJoinLink, ExpandsSteamLinksOfTheLinkAlphabet) {
  using Built = std::expected<std::string, std::string>;
  const std::string padding = "steam://connect/" + std::string(512 - 16 - 6, 'a');
  struct Case {
    std::string url;
    LinkRecord link;
    Built built;
  };
  const LinkRecord dash{.host = "-h", .forward_ports = kLink.forward_ports};
  const std::vector<Case> cases = {
      {"steam://x/{host}:{port:game}", kLink, "steam://x/play.example.net:34567"},
      {"  steam://run/440//+connect%20{host}:{port:query}?a=b&c=~d_e.\t\n", kLink,
       "steam://run/440//+connect%20play.example.net:27015?a=b&c=~d_e."},
      {"steam://x/{host}", dash, "steam://x/-h"},
      {padding + "{host}", LinkRecord{.host = "h", .forward_ports = {}}, padding + "h"},
      {" " + padding + "a{host} ", LinkRecord{.host = "h", .forward_ports = {}}, std::unexpected(std::string(kNoWay))},
      {"", kLink, std::unexpected(std::string(kNoWay))},
      {" \t ", kLink, std::unexpected(std::string(kNoWay))},
      {"steam://x/{host}", LinkRecord{.host = std::string(254, 'a'), .forward_ports = {}},
       std::unexpected(std::string(kCouldNotOpen))},
      {"https://x/{host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"Steam://x/{host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/ {host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/#{host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/}{host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/{}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/{host", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/{Host}", kLink, std::unexpected(std::string(kCouldNotOpen))},
      {"steam://x/{port:closed}", kLink, std::unexpected(std::string(kNoPort))},
      {"steam://x/{port:nope}", kLink, std::unexpected(std::string(kNoPort))},
  };
  for (const Case& c : cases) EXPECT_EQ(build_join_link(c.url, c.link), c.built) << c.url;
}

TEST(JsonStringValue, OnlyStringsHaveAText) {
  EXPECT_EQ(json_string_value(json::Value("abc")), "abc");
  EXPECT_EQ(json_string_value(json::Value("")), "");
  for (const json::Value& other :
       {json::Value(12), json::Value(nullptr), json::Value(true), json::Value::array(), json::Value::object()}) {
    EXPECT_EQ(json_string_value(other), std::nullopt) << other.dump();
  }
}

}  // namespace
}  // namespace vantrel::core::client
