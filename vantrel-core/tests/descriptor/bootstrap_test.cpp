#include "core/descriptor/bootstrap.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::parsed;

TEST(Bootstrap, ReadsAsNoneForNullAndHoldsSeedFilesInPathOrder) {
  EXPECT_EQ(testing::take(deserialize_bootstrap(parsed("null"))), std::optional<Bootstrap>{});
  EXPECT_EQ(testing::take(deserialize_bootstrap(parsed("[]"))), std::optional<Bootstrap>(Bootstrap{}));

  auto read = deserialize_bootstrap(parsed(R"({"seed": {"b.txt": "B", "a.txt": "A"}, "SignInCommand": "x"})"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->seed.begin()->first, "a.txt");
  EXPECT_TRUE((*read)->sign_in_command.empty());

  EXPECT_EQ(deserialize_bootstrap(parsed(R"(["m", "a", "args"])")).error().message,
            R"(invalid type: string "args", expected a sequence)");
  EXPECT_EQ(deserialize_bootstrap(parsed(R"({"seed": {"a.txt": 1}})")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(deserialize_bootstrap(parsed(R"(["", "", [], "", "", "", "", "", [], [], [], {}, null])")).error().message,
            "invalid length 13, expected fewer elements in array");
  auto twelve =
      deserialize_bootstrap(parsed(R"(["m", "a", ["-x"], "r", "s", "e", "d", "c", ["p"], ["k"], ["x"], {}])"));
  ASSERT_TRUE(twelve.has_value()) << twelve.error().message;
  EXPECT_EQ((*twelve)->download_command, "c");
  EXPECT_EQ((*twelve)->keep, std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace vantrel::core::descriptor
