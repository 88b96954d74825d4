#include "core/engine/extensions/sealed_record.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "core/engine/extensions/seal_key.hpp"

namespace vantrel::core::extensions {
namespace {

constexpr char kSealedMode = 2;
constexpr char kPlainMode = 3;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kSealFailure = "This computer could not keep that safe.";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A copy of the installed key that is wiped when the operation ends.
struct KeyCopy {
  SealKey bytes{};
  ~KeyCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Starts an AES-256-GCM context with a 12-byte nonce and feeds it the purpose.
CipherContext start_gcm(bool encrypt, const SealKey& key, const unsigned char* nonce, std::string_view purpose) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  const int started = EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
  if (started != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  int ignored = 0;
  if (!purpose.empty() &&
      EVP_CipherUpdate(context.get(), nullptr, &ignored, bytes_of(purpose), static_cast<int>(purpose.size())) != 1) {
    return nullptr;
  }
  return context;
}

std::expected<std::string, std::string> seal_with_key(std::string_view plaintext, std::string_view purpose,
                                                      const SealKey& key) {
  const auto failed = [] { return std::unexpected(std::string(kSealFailure)); };
  std::string record(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
  record[0] = kSealedMode;
  unsigned char* nonce = bytes_of(record) + 1;
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + plaintext.size();
  if (!fill_random(nonce, kNonceSize)) return failed();

  CipherContext context = start_gcm(true, key, nonce, purpose);
  if (!context) return failed();
  int written = 0;
  if (!plaintext.empty() && EVP_CipherUpdate(context.get(), ciphertext, &written, bytes_of(plaintext),
                                             static_cast<int>(plaintext.size())) != 1) {
    return failed();
  }
  int final_written = 0;
  if (EVP_CipherFinal_ex(context.get(), ciphertext + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return failed();
  }
  return record;
}

std::expected<std::string, SealRefusal> open_with_key(std::string_view record, std::string_view purpose,
                                                      const SealKey& key) {
  const unsigned char* nonce = bytes_of(record) + 1;
  const std::string_view ciphertext = record.substr(1 + kNonceSize, record.size() - 1 - kNonceSize - kTagSize);
  std::string tag(record.substr(record.size() - kTagSize));

  CipherContext context = start_gcm(false, key, nonce, purpose);
  if (!context) return std::unexpected(SealRefusal::not_verified);
  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  bool verified =
      ciphertext.empty() || EVP_CipherUpdate(context.get(), bytes_of(plaintext), &written, bytes_of(ciphertext),
                                             static_cast<int>(ciphertext.size())) == 1;
  verified =
      verified && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  int final_written = 0;
  verified = verified && EVP_CipherFinal_ex(context.get(), bytes_of(plaintext) + written, &final_written) == 1;
  if (!verified) {
    // What was decrypted is not the owner's secret, but it may be someone's: never let
    // it outlive the refusal in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(SealRefusal::not_verified);
  }
  return plaintext;
}

}  // namespace

std::expected<std::string, std::string> seal_secret(std::string_view plaintext, std::string_view purpose) {
  KeyCopy key;
  {
    std::optional<SealKey> installed = installed_seal_key();
    if (!installed) return std::unexpected(std::string(kSealFailure));
    key.bytes = *installed;
    OPENSSL_cleanse(installed->data(), installed->size());
  }
  return seal_with_key(plaintext, purpose, key.bytes);
}

std::expected<std::string, SealRefusal> open_sealed_record(std::string_view record, std::string_view purpose) {
  if (record.empty()) return std::unexpected(SealRefusal::empty);
  switch (record[0]) {
    case kSealedMode: {
      KeyCopy key;
      {
        std::optional<SealKey> installed = installed_seal_key();
        if (!installed) return std::unexpected(SealRefusal::no_key);
        key.bytes = *installed;
        OPENSSL_cleanse(installed->data(), installed->size());
      }
      if (record.size() < 1 + kNonceSize + kTagSize) return std::unexpected(SealRefusal::too_short);
      return open_with_key(record, purpose, key.bytes);
    }
    case kPlainMode: {
      const std::string_view rest = record.substr(1);
      if (!rest.starts_with(purpose) || rest.size() == purpose.size() || rest[purpose.size()] != '\0') {
        return std::unexpected(SealRefusal::other_purpose);
      }
      return std::string(rest.substr(purpose.size() + 1));
    }
    case 1: return std::unexpected(SealRefusal::windows_record);
    default: return std::unexpected(SealRefusal::newer_version);
  }
}

}  // namespace vantrel::core::extensions
