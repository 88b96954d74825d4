#include "core/engine/client/join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::core::client
