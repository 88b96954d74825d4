#include "core/bundle/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace vantrel::core::bundle {

namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bn() { return Bn(BN_new()); }

Bn bn_hex(const char* hex) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, hex);
  return Bn(n);
}

// A little-endian field element as the encoding carries it, the sign bit cleared.
Bn y_of(const Ed25519PublicKey& encoding) {
  std::array<std::uint8_t, 32> bytes = encoding;
  bytes[31] &= 0x7f;
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// p = 2^255 - 19, d = -121665/121666 mod p, L = 2^252 + 27742317777372353535851937790883648493.
constexpr const char* kFieldPrime = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
constexpr const char* kCurveD = "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3";
constexpr const char* kGroupOrder = "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED";

// The y coordinates (reduced) of the eight points of small order: the identity (1), the
// point of order 2 (p - 1), those of order 4 (0) and those of order 8 (two values).
constexpr const char* kSmallOrderY[] = {
    "1",
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC",
    "0",
    "7A03AC9277FDC74EC6CC392CFA53202A0F67100D760B3CBA4FD84D3D706A17C7",
    "05FC536D880238B13933C6D305ACDFD5F098EFF289F4C345B027B2C28F95E826",
};

// Whether the encoding's y, reduced modulo p, is that of a point of small order, so both
// the canonical and the non-canonical encodings of those points are caught.
bool has_small_order(const Ed25519PublicKey& encoding, BN_CTX* ctx) {
  Bn p = bn_hex(kFieldPrime);
  Bn y = y_of(encoding);
  if (!p || !y || BN_nnmod(y.get(), y.get(), p.get(), ctx) != 1) return true;
  return std::any_of(std::begin(kSmallOrderY), std::end(kSmallOrderY), [&](const char* hex) {
    Bn small = bn_hex(hex);
    return small && BN_cmp(y.get(), small.get()) == 0;
  });
}

bool is_canonical_y(const Ed25519PublicKey& encoding) {
  Bn p = bn_hex(kFieldPrime);
  Bn y = y_of(encoding);
  return p && y && BN_cmp(y.get(), p.get()) < 0;
}

// S, the signature's second half read little-endian, below the group order L.
bool is_canonical_scalar(const Ed25519Signature& signature) {
  Bn s(BN_lebin2bn(signature.data() + 32, 32, nullptr));
  Bn order = bn_hex(kGroupOrder);
  return s && order && BN_cmp(s.get(), order.get()) < 0;
}

}  // namespace

std::optional<std::string> ed25519_point_problem(const Ed25519PublicKey& key) {
  BnCtx ctx(BN_CTX_new());
  Bn p = bn_hex(kFieldPrime);
  Bn d = bn_hex(kCurveD);
  Bn y = y_of(key);
  Bn y2 = bn(), u = bn(), v = bn(), v_inverse = bn(), x2 = bn(), one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !v_inverse || !x2 || !one || BN_one(one.get()) != 1) {
    return std::string("the point could not be checked");
  }
  // u = y² - 1, v = d y² + 1; v is never 0 since d is not a square.
  const bool computed = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
                        BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) == 1 &&
                        BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
                        BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
                        BN_mod_inverse(v_inverse.get(), v.get(), p.get(), ctx.get()) != nullptr &&
                        BN_mod_mul(x2.get(), u.get(), v_inverse.get(), p.get(), ctx.get()) == 1;
  if (!computed) return std::string("the point could not be checked");
  if (BN_is_zero(x2.get())) return std::nullopt;
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  if (!x) return std::string("no point of the curve has this y coordinate (x\u00b2 has no square root)");
  return std::nullopt;
}

bool ed25519_verify_strict(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                           std::span<const std::uint8_t> message) {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  Ed25519PublicKey r{};
  std::copy_n(signature.begin(), 32, r.begin());
  if (!is_canonical_scalar(signature) || !is_canonical_y(key) || has_small_order(key, ctx.get()) ||
      has_small_order(r, ctx.get()) || ed25519_point_problem(key)) {
    return false;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !verify || EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // EVP_DigestVerify takes a non-null message pointer even for an empty message.
  static constexpr std::uint8_t kNothing = 0;
  return EVP_DigestVerify(verify.get(), signature.data(), signature.size(),
                          message.empty() ? &kNothing : message.data(), message.size()) == 1;
}

}  // namespace vantrel::core::bundle
