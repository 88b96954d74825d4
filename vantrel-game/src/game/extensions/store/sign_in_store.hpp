// The sign-in store of one extension: `store.bin` in the store folder, sealed for the
// store's purpose, guarded by the store lock. Every update takes the lock, opens what is
// stored, works out the next record, and writes it (or drops it) before unlocking.
//
// A sign-in is never written unsealed. In a process without a seal key the next record is
// kept in this process's memory instead (one per store folder) and the disk is left
// alone; reads take that record first. Once a key is installed, the next update seals it
// into `store.bin` and the memory record is dropped. A `store.bin` that exists but does
// not open here (another key, no key) is never replaced by an update that did not bring
// a new sign-in: it may be a good sign-in of a process that has the key.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/extensions/store/store_lock.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::extensions {

// The stored record: this process's memory record when there is one, else `store.bin`
// opened and parsed. None, silently, when nothing is stored; none with one warning line on
// standard error when `store.bin` does not open or is not JSON (the file stays as it is).
// The caller holds the store lock.
[[nodiscard]] std::optional<core::json::Value> local_secret_open(const SignInStore& store);

// Stores a new sign-in {version 1, refreshToken, issuedAt = now}; a stored account is
// dropped. Gives the record now stored.
[[nodiscard]] std::expected<core::json::Value, runner::RunnerError> store_save_sign_in(const SignInStore& store,
                                                                                       std::string_view refresh_token);

// Sets `account` in a usable stored record (other members kept); a record that is not
// usable is written back unchanged; with nothing readable stored, nothing is written and
// the answer is none.
[[nodiscard]] std::expected<std::optional<core::json::Value>, runner::RunnerError> store_set_account(
    const SignInStore& store, std::string_view account);

// The write step of an update, for callers that hold the lock across more work (the
// renewal of a sign-in): seals `record` into `store.bin`, or keeps it in memory when no key
// is installed. Errors: the sealing message, or the save error.
[[nodiscard]] std::expected<void, runner::RunnerError> store_keep_record(const SignInStore& store,
                                                                         const StoreLock& held,
                                                                         const core::json::Value& record);

// Drops the record that `local_secret_open` gave: the memory record when there is one,
// else `store.bin` (a missing file counts as removed). For a sign-in the vendor refused.
[[nodiscard]] std::expected<void, runner::RunnerError> store_remove_opened_record(const SignInStore& store,
                                                                                  const StoreLock& held);

// Drops every sign-in of the store: the memory record and `store.bin`, whether or not it
// opens here. For signing out.
[[nodiscard]] std::expected<void, runner::RunnerError> store_remove_sign_in(const SignInStore& store,
                                                                            const StoreLock& held);

}  // namespace vantrel::game::extensions
