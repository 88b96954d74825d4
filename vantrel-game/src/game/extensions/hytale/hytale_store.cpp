#include "game/extensions/hytale/hytale_store.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "game/extensions/store/sign_in_record.hpp"
#include "game/extensions/store/sign_in_store.hpp"
#include "game/extensions/store/store_lock.hpp"

namespace vantrel::game::extensions::hytale {

std::expected<void, RunnerError> hytale_forget(const SignInStore& store) {
  auto lock = store_lock(store.folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  (void)local_secret_open(store);  // dropped unread
  return store_remove_sign_in(store, *lock);
}

ExtensionStatus hytale_status(const SignInStore& store) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return hytale_status_at(
      store, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
}

ExtensionStatus hytale_status_at(const SignInStore& store, std::uint64_t now_secs) {
  std::optional<core::json::Value> record;
  {
    auto lock = store_lock(store.folder);
    if (!lock) return {};
    record = local_secret_open(store);
  }
  const std::optional<StoredAccountFields> fields = stored_account_fields(record);
  if (!fields) return ExtensionStatus{.signed_in = false, .account = std::nullopt, .lapsed = std::nullopt};
  const std::uint64_t age = fields->issued_at && now_secs > *fields->issued_at ? now_secs - *fields->issued_at : 0;
  return ExtensionStatus{
      .signed_in = true,
      .account = fields->account,
      .lapsed = fields->issued_at.has_value() && age >= kSignInLapsesAfterSecs,
  };
}

}  // namespace vantrel::game::extensions::hytale
