// Digests of files, as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

enum class DigestKind { sha1, sha256, sha512 };

// SHA-256 fed piece by piece, for bytes that pass by once (a download hashed as it is
// written). Needs no configuration of the crypto library, so hashing never loads it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // Back to the digest of nothing.
  void reset();
  // The digest of everything given since the start or the last reset, as 64 lower-case
  // hexadecimal digits. The stream is finished: reset it before the next update.
  [[nodiscard]] std::string hex();
  // Bytes given since the start or the last reset.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
};

// Feeds the first `bytes` bytes of the file to `digest`, through one buffer. Failure:
// "Vantrel could not read {}." (also when the file is shorter).
[[nodiscard]] std::expected<void, std::string> add_file_prefix(Sha256Stream& digest, const std::filesystem::path& path,
                                                               std::uint64_t bytes);

// SHA-256, read in 512 KiB chunks through one buffer, so memory does not grow with the
// file. Failure: "Vantrel could not read {}.".
[[nodiscard]] std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// The digest of the kind: sha256 as `file_sha256_hex`, sha512 the same way; sha1 through
// the descriptor engine's SHA-1, streamed like SHA-256, failing with "{} cannot be read: {}".
[[nodiscard]] std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path,
                                                                      DigestKind kind);

// `text` in lower case when it is exactly `digits` hexadecimal digits, as a published
// digest is compared with a computed one.
[[nodiscard]] std::optional<std::string> lower_hex_digest(std::string_view text, std::size_t digits);

}  // namespace vantrel::supervisor
