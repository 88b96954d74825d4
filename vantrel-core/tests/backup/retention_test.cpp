#include "core/backup/retention.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/parse.hpp"

namespace vantrel::core::backup {
namespace {

std::expected<Retention, json::ReadError> retention_from_text(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(node.error());
  return read_retention(*node);
}

TEST(ReadRetention, ObjectAndArrayFormsGiveTheSameCounts) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> last, hourly, daily;
  };
  const Case cases[] = {
      {R"({"last":7,"daily":30})", 7, std::nullopt, 30},
      {R"([7,null,30])", 7, std::nullopt, 30},
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
      {R"([])", std::nullopt, std::nullopt, std::nullopt},
      {R"([1])", 1, std::nullopt, std::nullopt},
      {R"({"hourly":null,"weekly":4,"last":0})", 0, std::nullopt, std::nullopt},
      {R"({"daily":4294967295})", std::nullopt, std::nullopt, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = retention_from_text(c.text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (Retention{c.last, c.hourly, c.daily}));
  }
}

TEST(ReadRetention, RefusesWhatIsNotASetOfCounts) {
  const char* cases[] = {
      "null",
      R"("7")",
      "7",
      R"([1,2,3,4])",
      R"({"last":-1})",
      R"({"last":1.5})",
      R"({"daily":4294967296})",
      R"({"last":"7"})",
      R"({"last":1,"last":2})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(retention_from_text(text));
  }
}

}  // namespace
}  // namespace vantrel::core::backup
