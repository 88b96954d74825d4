#include "supervisor/restic/journal_seal.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <memory>
#include <optional>

#include "core/unicode.hpp"
#include "supervisor/record_key.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view journal_seal_prefix = "seal hmac-sha256 ";
constexpr std::size_t journal_seal_digest_size = 32;
using JournalDigest = std::array<unsigned char, journal_seal_digest_size>;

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

std::optional<JournalDigest> journal_digest(const RecordKey& key, std::string_view folder, std::string_view record) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  if (!context) return std::nullopt;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  // Each part ends in a byte the one before it cannot hold, so no two splits of the same
  // bytes seal alike.
  const char separator = '\0';
  for (const std::string_view part : {journal_seal_purpose, folder}) {
    if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(&separator), 1) != 1) {
      return std::nullopt;
    }
  }
  if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(record.data()), record.size()) != 1) {
    return std::nullopt;
  }
  JournalDigest digest{};
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string journal_digest_hex(const JournalDigest& digest) {
  std::string text;
  for (const unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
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
  const auto digest = journal_digest(*key, *folder, record);
  if (!digest) return std::unexpected(std::string("the seal could not be computed"));
  return fmt::format("{}{}{}\n", record, journal_seal_prefix, journal_digest_hex(*digest));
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
  const auto digest = folder ? journal_digest(*key, *folder, record) : std::nullopt;
  if (!digest) return std::unexpected(std::string("its seal cannot be checked"));
  const std::string expected = journal_digest_hex(*digest);
  if (seal.size() != expected.size() || CRYPTO_memcmp(seal.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(std::string(unsealed));
  }
  return record;
}

}  // namespace vantrel::supervisor::restic
