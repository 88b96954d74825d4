#include "supervisor/device_ws/certificates/store.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path.string());
  if (!bytes || !core::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::uint64_t> read_issue_time(std::string_view text) {
  text = core::unicode::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<StoredCertificate> load_certificate_store(const std::filesystem::path& folder) {
  auto chain = read_text_file(folder / "chain.pem");
  if (!chain) return std::nullopt;
  auto key = read_text_file(folder / "key.pem");
  if (!key) return std::nullopt;
  const auto issued_text = read_text_file(folder / "issued-at");
  if (!issued_text) return std::nullopt;
  const auto issued_at = read_issue_time(*issued_text);
  if (!issued_at || chain->empty() || key->empty()) return std::nullopt;
  return StoredCertificate{std::move(*chain), std::move(*key), *issued_at};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_file_atomically(path, bytes, {FileModeRule::exactly, 0600}); !written) {
    return std::unexpected(system_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> store_certificate(const std::filesystem::path& folder,
                                                   const StoredCertificate& certificate) {
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) return std::unexpected(created.message());
  struct Staged {
    std::filesystem::path target;
    std::filesystem::path staged;
  };
  const std::string issued_at = std::to_string(certificate.issued_at);
  const struct {
    const char* name;
    std::string_view content;
    AtomicWriteOptions options;
  } files[] = {
      {"key.pem", certificate.key, {FileModeRule::exactly, 0600}},
      {"chain.pem", certificate.chain, {}},
      {"issued-at", issued_at, {}},
  };
  std::vector<Staged> staged;
  auto drop_staged = [&staged] {
    for (const Staged& file : staged) {
      std::error_code ignored;
      std::filesystem::remove(file.staged, ignored);
    }
  };
  for (const auto& file : files) {
    const auto target = folder / file.name;
    // Beside the target, under a name no reader takes for a store file.
    const auto next = folder / ("." + std::string(file.name) + ".next");
    if (auto written = write_file_atomically(next, file.content, file.options); !written) {
      drop_staged();
      return std::unexpected(system_text(written.error()));
    }
    staged.push_back({target, next});
  }
  for (const Staged& file : staged) {
    if (::rename(file.staged.c_str(), file.target.c_str()) != 0) {
      const int error = errno;
      drop_staged();
      return std::unexpected(system_text(error));
    }
  }
  return {};
}

}  // namespace vantrel::supervisor::device_ws
