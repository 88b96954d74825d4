#include "game/extensions/store/sign_in_record.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::game::extensions {

std::optional<std::string> stored_refresh_token(const std::optional<core::json::Value>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  auto version = record->find("version");
  if (version == record->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
    return std::nullopt;
  }
  auto token = record->find("refreshToken");
  if (token == record->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

std::optional<StoredAccountFields> stored_account_fields(const std::optional<core::json::Value>& record) {
  if (!stored_refresh_token(record)) return std::nullopt;
  StoredAccountFields fields;
  if (auto issued = record->find("issuedAt"); issued != record->end() && issued->is_number_unsigned()) {
    fields.issued_at = issued->get<std::uint64_t>();
  }
  if (auto account = record->find("account");
      account != record->end() && account->is_string() && !account->get_ref<const std::string&>().empty()) {
    fields.account = account->get<std::string>();
  }
  return fields;
}

core::json::Value stored_credentials_json(std::string_view refresh_token, std::uint64_t issued_at,
                                          std::optional<std::string_view> account) {
  core::json::Value record = core::json::Value::object();
  record["version"] = std::uint64_t{1};
  record["refreshToken"] = std::string(refresh_token);
  record["issuedAt"] = issued_at;
  if (account && !account->empty()) record["account"] = std::string(*account);
  return record;
}

}  // namespace vantrel::game::extensions
