// The SHA-1 digest (FIPS 180-4) as 40 lower-case hexadecimal digits, in one call for a
// whole buffer or fed piece by piece for files too large to hold in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::core::digest {

[[nodiscard]] std::string sha1_digest(std::string_view bytes);

// How the 64-byte blocks are compressed: the processor's SHA extensions where it has them,
// else portable code. Both give the same digests; the choice is visible only so that the
// tests can check each on a processor that has both.
enum class Sha1Engine { portable, sha_extensions };

[[nodiscard]] bool sha1_engine_available(Sha1Engine engine);

class Sha1 {
 public:
  Sha1();                            // the fastest engine this processor has
  explicit Sha1(Sha1Engine engine);  // portable when the processor lacks the one asked for

  void update(std::string_view bytes);
  // Ends the message and returns its digest; the hasher then starts over on an empty message.
  [[nodiscard]] std::string finish();

  using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

 private:
  void reset();

  Compress compress_;
  std::array<std::uint32_t, 5> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes so far; the standard counts bits modulo 2^64
};

}  // namespace vantrel::core::digest
