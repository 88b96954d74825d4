#include "game/extensions/store/sign_in_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/engine/extensions/seal_key.hpp"
#include "core/engine/extensions/sealed_record.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/extensions/store/atomic_write.hpp"
#include "game/extensions/store/sign_in_record.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::extensions {

namespace {

// Sign-ins kept by this process because it has no seal key, by store folder.
struct MemorySignIns {
  std::mutex lock;  // guards records and warned
  std::map<std::string, core::json::Value> records;
  bool warned = false;  // the process has said once that its sign-ins are not kept
};

MemorySignIns& memory_sign_ins() {
  static MemorySignIns instance;
  return instance;
}

std::string memory_key(const SignInStore& store) { return store.folder.lexically_normal().string(); }

std::optional<core::json::Value> remembered_sign_in(const SignInStore& store) {
  MemorySignIns& memory = memory_sign_ins();
  std::lock_guard guard(memory.lock);
  auto found = memory.records.find(memory_key(store));
  if (found == memory.records.end()) return std::nullopt;
  return found->second;
}

void remember_sign_in(const SignInStore& store, const core::json::Value& record) {
  MemorySignIns& memory = memory_sign_ins();
  std::lock_guard guard(memory.lock);
  memory.records[memory_key(store)] = record;
  if (!memory.warned) {
    memory.warned = true;
    supervisor::log(
        "No key for keeping sign-ins safe was given, so the \"{}\" sign-in lasts only while this process "
        "runs.",
        store.purpose);
  }
}

// True when there was a memory record to drop.
bool forget_remembered_sign_in(const SignInStore& store) {
  MemorySignIns& memory = memory_sign_ins();
  std::lock_guard guard(memory.lock);
  return memory.records.erase(memory_key(store)) > 0;
}

std::expected<void, runner::RunnerError> remove_store_file(const SignInStore& store) {
  if (::unlink((store.folder / "store.bin").c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(sign_in_save_failed());
  }
  return {};
}

std::uint64_t seconds_since_epoch_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<core::json::Value> local_secret_open(const SignInStore& store) {
  if (auto remembered = remembered_sign_in(store)) return remembered;
  auto bytes = supervisor::read_whole_file((store.folder / "store.bin").string());
  if (!bytes) return std::nullopt;
  auto plaintext = core::extensions::open_sealed_record(*bytes, store.purpose);
  std::optional<core::json::Value> record;
  if (plaintext) {
    if (auto value = core::json::parse_value(*plaintext)) record = std::move(*value);
  }
  if (!record) {
    supervisor::log("What the \"{}\" extension kept on this computer cannot be read; treating it as not signed in.",
                    store.purpose);
  }
  return record;
}

std::expected<void, runner::RunnerError> store_keep_record(const SignInStore& store, const StoreLock& /*held*/,
                                                           const core::json::Value& record) {
  const std::string text = core::json::write_compact(record);
  if (!core::extensions::seal_key_installed()) {
    remember_sign_in(store, record);
    return {};
  }
  auto sealed = core::extensions::seal_secret(text, store.purpose);
  if (!sealed) return std::unexpected(runner::RunnerError{runner::RunnerErrorCode::extension_failed, sealed.error()});
  if (!write_file_atomic(store.folder / "store.bin", *sealed)) return std::unexpected(sign_in_save_failed());
  forget_remembered_sign_in(store);
  return {};
}

std::expected<void, runner::RunnerError> store_remove_opened_record(const SignInStore& store,
                                                                    const StoreLock& /*held*/) {
  if (forget_remembered_sign_in(store)) return {};
  return remove_store_file(store);
}

std::expected<void, runner::RunnerError> store_remove_sign_in(const SignInStore& store, const StoreLock& /*held*/) {
  forget_remembered_sign_in(store);
  return remove_store_file(store);
}

std::expected<core::json::Value, runner::RunnerError> store_save_sign_in(const SignInStore& store,
                                                                         std::string_view refresh_token) {
  auto held = store_lock(store.folder);
  if (!held) return std::unexpected(std::move(held.error()));
  (void)local_secret_open(store);  // a new sign-in replaces whatever was there, readable or not
  core::json::Value next = stored_credentials_json(refresh_token, seconds_since_epoch_now(), std::nullopt);
  if (auto kept = store_keep_record(store, *held, next); !kept) return std::unexpected(std::move(kept.error()));
  return next;
}

std::expected<std::optional<core::json::Value>, runner::RunnerError> store_set_account(const SignInStore& store,
                                                                                       std::string_view account) {
  auto held = store_lock(store.folder);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<core::json::Value> current = local_secret_open(store);
  // Nothing readable: a `store.bin` that did not open stays as it is (it may be a good
  // sign-in under a key this process lacks), and a missing one has nothing to remove.
  if (!current) return std::nullopt;
  core::json::Value next = std::move(*current);
  if (stored_refresh_token(next)) next["account"] = std::string(account);
  if (auto kept = store_keep_record(store, *held, next); !kept) return std::unexpected(std::move(kept.error()));
  return next;
}

}  // namespace vantrel::game::extensions
