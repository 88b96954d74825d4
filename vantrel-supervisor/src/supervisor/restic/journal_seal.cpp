#include "supervisor/restic/journal_seal.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "core/unicode.hpp"
#include "supervisor/records/key.hpp"
#include "supervisor/records/seal.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view journal_seal_prefix = "seal hmac-sha256 ";

// Ahead of what is sealed, so that a seal made for another kind of record never passes
// for a journal's.
constexpr std::string_view journal_seal_purpose = "vantrel restore journal 1";

// Who may act on what the key says: the file is named; what the person can do follows.
// Where a mode or an owner is all that is wrong, putting it right comes first: a new key
// would leave every record the old one sealed (an interrupted restore's among them) unused.
std::string journal_key_refusal(const RecordKeyError& failed) {
  if (failed.kind != RecordKeyError::Kind::untrusted) return failed.text;
  if (failed.repair.empty()) {
    return fmt::format("{}, so it is not trusted as Vantrel's key (remove it, and Vantrel makes a new one)",
                       failed.text);
  }
  return fmt::format(
      "{}, so it is not trusted as Vantrel's key (if Vantrel made it, {}; if not, remove it, and Vantrel makes a new "
      "one, but no longer acts on what this one sealed)",
      failed.text, failed.repair);
}

// The folder as the seal binds it: its path with every link resolved, so that one folder
// reached by two paths is one folder, and another folder is never it.
std::optional<std::string> journal_folder_identity(const fs::path& server_dir) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(server_dir.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Clears the key from memory once the seal is made or checked.
struct JournalKeyWipe {
  RecordKey& key;
  ~JournalKeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::expected<std::string, std::string> seal_journal(const fs::path& server_dir, std::string_view record) {
  auto key = record_key(true);
  if (!key) return std::unexpected(journal_key_refusal(key.error()));
  const JournalKeyWipe wipe{*key};
  const auto folder = journal_folder_identity(server_dir);
  if (!folder) {
    return std::unexpected(
        fmt::format("the folder {} cannot be found", core::unicode::to_valid_utf8(server_dir.native())));
  }
  const auto seal = record_seal(*key, journal_seal_purpose, *folder, record);
  if (!seal) return std::unexpected(std::string("the seal could not be computed"));
  return fmt::format("{}{}{}\n", record, journal_seal_prefix, *seal);
}

std::expected<std::string_view, std::string> unsealed_journal(const fs::path& server_dir, std::string_view text) {
  const std::string_view unsealed =
      "it does not carry the seal that Vantrel puts on each journal it writes in this folder, so it may have "
      "been made or changed by something else";
  // The record, then the seal on a line of its own at the very end.
  if (text.size() < 2 || text.back() != '\n') return std::unexpected(std::string(unsealed));
  const std::size_t line = text.rfind('\n', text.size() - 2);
  if (line == std::string_view::npos) return std::unexpected(std::string(unsealed));
  const std::string_view record = text.substr(0, line + 1);
  std::string_view seal = text.substr(line + 1);
  seal.remove_suffix(1);
  if (!seal.starts_with(journal_seal_prefix)) return std::unexpected(std::string(unsealed));
  seal.remove_prefix(journal_seal_prefix.size());

  auto key = record_key(false);
  if (!key) {
    if (key.error().kind == RecordKeyError::Kind::missing) return std::unexpected(std::string(unsealed));
    return std::unexpected(fmt::format("its seal cannot be checked: {}", journal_key_refusal(key.error())));
  }
  const JournalKeyWipe wipe{*key};
  const auto folder = journal_folder_identity(server_dir);
  const auto expected = folder ? record_seal(*key, journal_seal_purpose, *folder, record) : std::nullopt;
  if (!expected) return std::unexpected(std::string("its seal cannot be checked"));
  if (seal.size() != expected->size() || CRYPTO_memcmp(seal.data(), expected->data(), expected->size()) != 0) {
    return std::unexpected(std::string(unsealed));
  }
  return record;
}

}  // namespace vantrel::supervisor::restic
