#include "supervisor/device_ws/certificates/acme/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "supervisor/device_ws/sign_in/token_verifier.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

std::string library_error(std::string_view otherwise) {
  const unsigned long error = ERR_peek_last_error();
  const char *reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(otherwise);
}

std::shared_ptr<EVP_PKEY> own_key(EVP_PKEY *key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// A public coordinate of the key, 32 bytes big-endian.
std::string coordinate(const EVP_PKEY *key, const char *name) {
  BIGNUM *value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
  std::string bytes(32, '\0');
  BN_bn2binpad(value, reinterpret_cast<unsigned char *>(bytes.data()), 32);
  BN_free(value);
  return bytes;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    if (i + 1 < bytes.size()) out.push_back(alphabet[(group >> 6) & 63]);
    if (i + 2 < bytes.size()) out.push_back(alphabet[group & 63]);
  }
  return out;
}

std::expected<std::string, std::string> from_base64url(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(std::string("the text is not base64url"));
  return std::move(*bytes);
}

std::expected<AcmeKey, std::string> AcmeKey::generate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::unexpected(library_error("no key could be made"));
  return AcmeKey(own_key(key));
}

std::expected<AcmeKey, std::string> AcmeKey::from_pkcs8(std::string_view der) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
  PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &bytes, static_cast<long>(der.size()));
  if (info == nullptr) return std::unexpected("the stored key is no PKCS#8 key: " + library_error("unreadable"));
  EVP_PKEY *key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return std::unexpected("the stored key is no PKCS#8 key: " + library_error("unreadable"));
  auto owned = own_key(key);
  char group[32] = {};
  if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1 || std::string_view(group) != "prime256v1") {
    return std::unexpected(std::string("the stored key is not a P-256 key"));
  }
  return AcmeKey(std::move(owned));
}

std::string AcmeKey::pkcs8_der() const {
  PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) return {};
  unsigned char *der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string AcmeKey::pkcs8_pem() const {
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(out);
  return pem;
}

core::json::Value AcmeKey::jwk() const {
  core::json::Value jwk = core::json::Value::object();
  jwk["crv"] = "P-256";
  jwk["kty"] = "EC";
  jwk["x"] = base64url(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  jwk["y"] = base64url(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  return jwk;
}

std::string AcmeKey::thumbprint() const {
  // The members in byte order with no white space is exactly the canonical
  // form.
  const std::string canonical = core::json::write_compact(jwk());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

std::expected<std::string, std::string> AcmeKey::sign(std::string_view data) const {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string der;
  bool signed_ok =
      EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
  if (signed_ok) {
    der.resize(length);
    signed_ok = EVP_DigestSign(context, reinterpret_cast<unsigned char *>(der.data()), &length,
                               reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    der.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!signed_ok) return std::unexpected(library_error("the request could not be signed"));
  // From the DER sequence of r and s to the two fixed-width numbers JWS wants.
  const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
  ECDSA_SIG *signature = d2i_ECDSA_SIG(nullptr, &bytes, static_cast<long>(der.size()));
  if (signature == nullptr) return std::unexpected(library_error("the signature could not be read"));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), reinterpret_cast<unsigned char *>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
  ECDSA_SIG_free(signature);
  return raw;
}

std::expected<std::string, std::string> AcmeKey::certificate_request(const std::string &name) const {
  X509_REQ *request = X509_REQ_new();
  auto fail = [&](std::string_view what) {
    X509_REQ_free(request);
    return std::unexpected(library_error(what));
  };
  if (request == nullptr || X509_REQ_set_version(request, 0) != 1 || X509_REQ_set_pubkey(request, key_.get()) != 1) {
    return fail("the certificate request could not be made");
  }
  STACK_OF(X509_EXTENSION) *extensions = sk_X509_EXTENSION_new_null();
  const std::string alternative = "DNS:" + name;
  X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternative.c_str());
  const bool added = names != nullptr && sk_X509_EXTENSION_push(extensions, names) > 0 &&
                     X509_REQ_add_extensions(request, extensions) == 1;
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!added || X509_REQ_sign(request, key_.get(), EVP_sha256()) <= 0) {
    return fail("the certificate request could not be signed");
  }
  unsigned char *der = nullptr;
  const int length = i2d_X509_REQ(request, &der);
  X509_REQ_free(request);
  if (length <= 0) return std::unexpected(library_error("the certificate request could not be written"));
  std::string bytes(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace vantrel::supervisor::device_ws
