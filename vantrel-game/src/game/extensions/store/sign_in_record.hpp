// The stored sign-in record: a JSON object {version: 1, refreshToken, issuedAt, account?}
// written compactly with its members in byte order. Only these members are ever looked
// at; others are carried along when the account changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::game::extensions {

// The refresh token of a usable record: an object whose `version` is the unsigned integer
// 1 (not 1.0, not "1") and whose `refreshToken` is non-empty text. None otherwise.
[[nodiscard]] std::optional<std::string> stored_refresh_token(const std::optional<core::json::Value>& record);

struct StoredAccountFields {
  std::optional<std::uint64_t> issued_at;  // absent, or not an unsigned integer: none
  std::optional<std::string> account;      // absent, not text, or empty: none
};

// None whenever `stored_refresh_token` gives none.
[[nodiscard]] std::optional<StoredAccountFields> stored_account_fields(const std::optional<core::json::Value>& record);

// A new record; `account` is kept only when given and not empty.
[[nodiscard]] core::json::Value stored_credentials_json(std::string_view refresh_token, std::uint64_t issued_at,
                                                        std::optional<std::string_view> account);

}  // namespace vantrel::game::extensions
