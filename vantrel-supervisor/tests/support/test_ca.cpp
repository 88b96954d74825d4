#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vantrel::test {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCa make_test_ca(const std::vector<std::string>& extra_names) {
  Key root_key = make_key();
  Cert root = make_certificate(root_key.get(), "Vantrel Test Root", nullptr, 1);
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(root.get(), root_key.get(), EVP_sha256()) > 0, "root signature");

  Key server_key = make_key();
  Cert server = make_certificate(server_key.get(), "localhost", root.get(), 2);
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& n : extra_names) names += ",DNS:" + n;
  add_extension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), root.get(), NID_subject_alt_name, names);
  add_extension(server.get(), root.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), root_key.get(), EVP_sha256()) > 0, "server signature");

  return TestCa{pem_of(root.get()), TlsIdentity{pem_of(server.get()), pem_of(server_key.get())}};
}

const std::vector<std::string>& shared_test_names() {
  // vendor.test and two of its sub-domains play a game vendor's sign-in service.
  static const std::vector<std::string> names{"files.example.test", "mirror.example.test", "api.example.test",
                                              "vendor.test",        "sign.vendor.test",    "accounts.vendor.test"};
  return names;
}

const TestCa& shared_test_ca() {
  static const TestCa ca = make_test_ca(shared_test_names());
  return ca;
}

}  // namespace vantrel::test
