#include "core/engine/java.hpp"

#include <gtest/gtest.h>

#include "support/oracle_run.hpp"

namespace vantrel::core::engine {
namespace {

TEST(JavaVersion, ReadsTheMajorVersionOfBanners) {
  struct Case {
    std::string banner;
    std::optional<std::uint32_t> major;
  };
  const std::vector<Case> cases = {
      {"openjdk version \"21.0.2\" 2024-01-16\nOpenJDK Runtime Environment (build 21.0.2+13)\n", 21},
      {"openjdk version \"17-ea\" 2021-09-14\n", 17},
      {"java version \"1.8.0_402\"\nJava(TM) SE Runtime Environment (build 1.8.0_402-b06)\n", 8},
      {"java version \"1.7.0\"\n", 7},
      {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\r\nopenjdk version \"11.0.22\" 2024-01-16\r\n", 11},
      {"openjdk version \"4294967295\"", 4294967295u},
      // Unreadable versions.
      {"java version \"1\"\n", std::nullopt},
      {"java version \"1..8\"\n", std::nullopt},
      {"java version \"abc\"\n", std::nullopt},
      {"java version \"\"\n", std::nullopt},
      {"openjdk version \"4294967296\"\n", std::nullopt},
      {"java version \"1.4294967296\"\n", std::nullopt},
      // Only the first line with the marker is looked at.
      {"java version \"17\nopenjdk version \"21\"\n", std::nullopt},
      {"version 17\nsomething else\n", std::nullopt},
      {"", std::nullopt},
      {"Error: could not find libjava.so\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_java_version(c.banner), c.major) << c.banner;
}

TEST(JavaVersion, ReadsTheBannerOfTheInstalledJava) {
  auto run = test::run_program({"java", "-version"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string banner = run.out + run.err;
  auto major = parse_java_version(banner);
  ASSERT_TRUE(major.has_value()) << banner;
  // The release property of the same installation says which major it is.
  auto props = test::run_program({"java", "-XshowSettings:properties", "-version"});
  auto at = props.err.find("java.specification.version = ");
  ASSERT_NE(at, std::string::npos) << props.err;
  EXPECT_EQ(std::to_string(*major), props.err.substr(at + 29, props.err.find('\n', at) - at - 29));
}

}  // namespace
}  // namespace vantrel::core::engine
