#include "game/extensions/store/sign_in_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::game::extensions {
namespace {

std::optional<core::json::Value> parsed(std::string_view text) { return core::json::parse_value(text).value(); }

TEST(StoredSignInRecord, OnlyAVersionOneRecordWithATokenIsUsable) {
  struct Case {
    std::string_view record;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"version":1,"refreshToken":"r","issuedAt":5})", "r"},
      {R"({"version":1,"refreshToken":"r","other":{}})", "r"},
      {R"({"version":1.0,"refreshToken":"r"})", std::nullopt},
      {R"({"version":"1","refreshToken":"r"})", std::nullopt},
      {R"({"version":2,"refreshToken":"r"})", std::nullopt},
      {R"({"refreshToken":"r"})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"version":1,"refreshToken":""})", std::nullopt},
      {R"({"version":1,"refreshToken":7})", std::nullopt},
      {R"([{"version":1,"refreshToken":"r"}])", std::nullopt},
      {R"("r")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_refresh_token(parsed(c.record)), c.token) << c.record;
    EXPECT_EQ(stored_account_fields(parsed(c.record)).has_value(), c.token.has_value()) << c.record;
  }
  EXPECT_EQ(stored_refresh_token(std::nullopt), std::nullopt);
  EXPECT_FALSE(stored_account_fields(std::nullopt).has_value());
}

TEST(StoredSignInRecord, AccountFieldsTakeOnlyWellFormedValues) {
  auto full = stored_account_fields(parsed(R"({"version":1,"refreshToken":"r","issuedAt":42,"account":"Kit"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->issued_at, 42u);
  EXPECT_EQ(full->account, "Kit");
  for (std::string_view odd : {R"({"version":1,"refreshToken":"r","issuedAt":-1,"account":""})",
                               R"({"version":1,"refreshToken":"r","issuedAt":4.5,"account":5})",
                               R"({"version":1,"refreshToken":"r","issuedAt":"42"})"}) {
    auto fields = stored_account_fields(parsed(odd));
    ASSERT_TRUE(fields.has_value()) << odd;
    EXPECT_EQ(fields->issued_at, std::nullopt) << odd;
    EXPECT_EQ(fields->account, std::nullopt) << odd;
  }
}

TEST(StoredSignInRecord, NewRecordsAreWrittenInByteOrderAndLeaveAnEmptyAccountOut) {
  EXPECT_EQ(core::json::write_compact(stored_credentials_json("t", 17, "Kit")),
            R"({"account":"Kit","issuedAt":17,"refreshToken":"t","version":1})");
  EXPECT_EQ(core::json::write_compact(stored_credentials_json("t", 17, "")),
            R"({"issuedAt":17,"refreshToken":"t","version":1})");
  EXPECT_EQ(core::json::write_compact(stored_credentials_json("t", 0, std::nullopt)),
            R"({"issuedAt":0,"refreshToken":"t","version":1})");
}

}  // namespace
}  // namespace vantrel::game::extensions
