#include "supervisor/fetcher/digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/sha1.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::size_t kChunk = 512 * 1024;

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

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

// A digest of OpenSSL's, read in chunks; failing with "Vantrel could not read {}.".
std::expected<std::string, std::string> file_evp_hex(const std::filesystem::path& path, const EVP_MD* kind) {
  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, kind, nullptr) != 1) {
    return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
  }
  auto read = read_file(path, kChunk,
                        [&](std::string_view piece) { EVP_DigestUpdate(digest.ctx, piece.data(), piece.size()); });
  if (!read) return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.ctx, out, &length);
  return to_hex(out, length);
}

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  return file_evp_hex(path, EVP_sha256());
}

std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path, DigestKind kind) {
  if (kind == DigestKind::sha256) return file_sha256_hex(path);
  if (kind == DigestKind::sha512) return file_evp_hex(path, EVP_sha512());
  core::digest::Sha1 sha1;
  auto read = read_file(path, kChunk, [&](std::string_view piece) { sha1.update(piece); });
  if (!read) {
    return std::unexpected(
        fmt::format("{} cannot be read: {}", path.string(), std::system_category().message(read.error())));
  }
  return sha1.finish();
}

std::optional<std::string> lower_hex_digest(std::string_view text, std::size_t digits) {
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() != digits || !std::ranges::all_of(text, is_hex)) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace vantrel::supervisor
