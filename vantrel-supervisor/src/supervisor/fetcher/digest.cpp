#include "supervisor/fetcher/digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/digest/sha1.hpp"
#include "core/unicode.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::size_t kChunk = 512 * 1024;

std::string to_hex(const unsigned char* bytes, unsigned int length) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file through `visit`, one buffer at a time; the errno of a failure.
template <class Visit>
std::expected<void, int> read_file(const std::filesystem::path& path, std::size_t chunk, Visit visit) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  std::vector<char> buffer(chunk);
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    visit(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

// The crypto library's plain SHA-256, not its provider-based digests: those first load
// the library's configuration file, which a process that only hashes never needs. The
// plain functions are marked deprecated but compute the same digest with the same code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Sha256Stream::State {
  SHA256_CTX context;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->context); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  SHA256_Update(&state_->context, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Sha256Stream::reset() {
  SHA256_Init(&state_->context);
  size_ = 0;
}

std::string Sha256Stream::hex() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, &state_->context);
  return to_hex(out, SHA256_DIGEST_LENGTH);
}
#pragma GCC diagnostic pop

std::expected<void, std::string> add_file_prefix(Sha256Stream& digest, const std::filesystem::path& path,
                                                 std::uint64_t bytes) {
  std::uint64_t left = bytes;
  auto read = read_file(path, kChunk, [&](std::string_view piece) {
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
    digest.update(piece);
    left -= piece.size();
  });
  if (!read || left != 0) return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
  return {};
}

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  Sha256Stream digest;
  auto read = read_file(path, kChunk, [&](std::string_view piece) { digest.update(piece); });
  if (!read) return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
  return digest.hex();
}

std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path, DigestKind kind) {
  if (kind == DigestKind::sha256) return file_sha256_hex(path);
  if (kind == DigestKind::sha512) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA512_CTX context;
    SHA512_Init(&context);
    auto read =
        read_file(path, kChunk, [&](std::string_view piece) { SHA512_Update(&context, piece.data(), piece.size()); });
    unsigned char out[SHA512_DIGEST_LENGTH];
    SHA512_Final(out, &context);
#pragma GCC diagnostic pop
    if (!read) return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
    return to_hex(out, SHA512_DIGEST_LENGTH);
  }
  core::digest::Sha1 sha1;
  auto read = read_file(path, kChunk, [&](std::string_view piece) { sha1.update(piece); });
  if (!read) {
    return std::unexpected(
        fmt::format("{} cannot be read: {}", path.string(), std::system_category().message(read.error())));
  }
  return sha1.finish();
}

std::optional<std::string> lower_hex_digest(std::string_view text, std::size_t digits) {
  if (text.size() != digits || !std::ranges::all_of(text, core::unicode::is_ascii_hex_digit)) return std::nullopt;
  // Every byte is a hex digit by now, so only A-F are lowered.
  return core::unicode::to_ascii_lower(text);
}

}  // namespace vantrel::supervisor
