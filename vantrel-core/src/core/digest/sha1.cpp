#include "core/digest/sha1.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vantrel::core::digest {
namespace {

constexpr std::array<std::uint32_t, 5> initial_state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[16];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // The schedule is kept as a 16-word ring: W[t] lands where W[t-16] was.
    auto step = [&](int t, std::uint32_t f, std::uint32_t k) {
      if (t >= 16) w[t & 15] = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      std::uint32_t temp = rotl(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = temp;
    };
    for (int t = 0; t < 20; ++t) step(t, (b & c) | (~b & d), 0x5A827999);
    for (int t = 20; t < 40; ++t) step(t, b ^ c ^ d, 0x6ED9EBA1);
    for (int t = 40; t < 60; ++t) step(t, (b & c) | (b & d) | (c & d), 0x8F1BBCDC);
    for (int t = 60; t < 80; ++t) step(t, b ^ c ^ d, 0xCA62C1D6);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#if defined(__x86_64__)

#define VANTREL_SHA_TARGET gnu::target("sha,sse4.1,ssse3")

// Four rounds (group g of 20) with the SHA extensions. msg[g % 4] holds schedule words
// 4g..4g+3 when the group starts; the same call carries the schedule forward: it finishes
// the next group's words (msg2), and starts those three and two groups ahead (msg1, xor).
template <int g>
[[VANTREL_SHA_TARGET, gnu::always_inline]] inline void sha_rounds(__m128i& abcd, __m128i (&e)[2], __m128i (&msg)[4]) {
  if constexpr (g == 0) {
    e[0] = _mm_add_epi32(e[0], msg[0]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
  } else {
    e[g % 2] = _mm_sha1nexte_epu32(e[g % 2], msg[g % 4]);
    e[(g + 1) % 2] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[g % 2], g / 5);
  }
  if constexpr (g >= 3 && g <= 18) msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], msg[g % 4]);
  if constexpr (g >= 1 && g <= 16) msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
  if constexpr (g >= 2 && g <= 17) msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], msg[g % 4]);
}

template <int... g>
[[VANTREL_SHA_TARGET, gnu::always_inline]] inline void sha_all_rounds(__m128i& abcd, __m128i (&e)[2], __m128i (&msg)[4],
                                                                      std::integer_sequence<int, g...>) {
  (sha_rounds<g>(abcd, e, msg), ...);
}

[[VANTREL_SHA_TARGET]] void compress_sha_extensions(std::uint32_t* state, const std::uint8_t* blocks,
                                                    std::size_t count) {
  // Words are big-endian in the message and A sits in the highest lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e_state = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; count > 0; --count, blocks += 64) {
    __m128i abcd_before = abcd;
    __m128i e[2] = {e_state, _mm_setzero_si128()};
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
    }
    sha_all_rounds(abcd, e, msg, std::make_integer_sequence<int, 20>{});
    e_state = _mm_sha1nexte_epu32(e[0], e_state);
    abcd = _mm_add_epi32(abcd, abcd_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e_state, 3));
}

bool detect_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1;
  bool sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = (b >> 29) & 1;
  return sha && ssse3 && sse41;
}

#else

bool detect_sha_extensions() { return false; }

#endif

bool has_sha_extensions() {
  static const bool present = detect_sha_extensions();
  return present;
}

Sha1::Compress compress_for(Sha1Engine engine) {
#if defined(__x86_64__)
  if (engine == Sha1Engine::sha_extensions && has_sha_extensions()) return compress_sha_extensions;
#endif
  (void)engine;
  return compress_portable;
}

Sha1Engine best_engine() { return has_sha_extensions() ? Sha1Engine::sha_extensions : Sha1Engine::portable; }

}  // namespace

bool sha1_engine_available(Sha1Engine engine) { return engine == Sha1Engine::portable || has_sha_extensions(); }

Sha1::Sha1() : Sha1(best_engine()) {}

Sha1::Sha1(Sha1Engine engine) : compress_(compress_for(engine)) { reset(); }

void Sha1::reset() {
  state_ = initial_state;
  buffered_ = 0;
  length_ = 0;
}

void Sha1::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (buffered_ > 0) {
    std::size_t take = std::min(n, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < buffer_.size()) return;
    compress_(state_.data(), buffer_.data(), 1);
    buffered_ = 0;
  }
  if (std::size_t whole = n / 64; whole > 0) {
    compress_(state_.data(), p, whole);
    p += whole * 64;
    n -= whole * 64;
  }
  if (n > 0) std::memcpy(buffer_.data(), p, n);
  buffered_ = n;
}

std::string Sha1::finish() {
  std::uint64_t bits = length_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  std::array<std::uint8_t, 72> tail{};
  tail[0] = 0x80;
  std::size_t pad = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(tail.data()), pad + 8));

  static constexpr char hex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t k = 0; k < 8; ++k) out[i * 8 + k] = hex[(state_[i] >> (28 - 4 * k)) & 0xF];
  }
  reset();
  return out;
}

std::string sha1_digest(std::string_view bytes) {
  Sha1 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace vantrel::core::digest
