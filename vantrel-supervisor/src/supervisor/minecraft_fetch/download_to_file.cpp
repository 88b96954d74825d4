#include "supervisor/minecraft_fetch/download_to_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/part_file.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/fetch_notes.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"
#include "supervisor/minecraft_fetch/vendor_hosts_client.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {
namespace {

constexpr int kAttempts = 4;
constexpr std::size_t kCopyBuffer = 256 * 1024;

struct AttemptFailure {
  enum class Kind {
    retryable,
    for_good,
    // The final rename failed: returned at once, and the part file stays.
    not_renamed,
  };
  Kind kind = Kind::retryable;
  std::string message;
  std::optional<std::uint64_t> retry_after;  // seconds
};

AttemptFailure retryable(std::string message, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return AttemptFailure{AttemptFailure::Kind::retryable, std::move(message), retry_after};
}

AttemptFailure for_good(std::string message) {
  return AttemptFailure{AttemptFailure::Kind::for_good, std::move(message), std::nullopt};
}

std::string not_saved(int error) {
  return fmt::format("The download could not be saved: {}", std::system_category().message(error));
}

std::filesystem::path part_path_of(const std::filesystem::path& destination) {
  std::filesystem::path part = destination;
  part += ".part";
  return part;
}

struct Attempt {
  http::Client& client;
  std::string_view address;
  const std::filesystem::path& destination;
  const std::filesystem::path& part;
  const std::optional<ExpectedDigest>& expected;
  const std::function<bool()>& stop_check;
  const HttpTiming& timing;
  const std::string& host;

  // A stop ends the wait for more of the body at once, even when the server has stopped
  // sending; the request itself always goes out, the stop being asked after it.
  http::Wait body_wait() const {
    http::Wait wait = http::Wait::at_most(timing.download_wait);
    if (stop_check) wait.stop = stop_check;
    return wait;
  }

  std::expected<void, AttemptFailure> run() const {
    auto response = client.send(build_get_request(address), http::Wait::at_most(timing.download_wait));
    if (!response) {
      return std::unexpected(
          retryable(fmt::format("{} could not be reached. Check your internet connection and try again.", host)));
    }
    int status = response->status();
    if (status < 200 || status > 299) {
      auto header = response->header("Retry-After");
      std::optional<std::uint64_t> retry_after = header ? parse_retry_after(*header) : std::nullopt;
      if (status == 404)
        return std::unexpected(for_good(fmt::format("{} does not have a file this needs (HTTP 404).", host)));
      if (status == 429) {
        return std::unexpected(retryable(
            fmt::format("{} is limiting downloads right now (HTTP 429). Wait a minute, then press Play again -- files "
                        "already downloaded are kept.",
                        host),
            retry_after));
      }
      auto refused =
          fmt::format("{} refused a download (HTTP {}). Try again -- files already downloaded are kept.", host, status);
      if (status == 408 || status == 425 || status >= 500) return std::unexpected(retryable(refused, retry_after));
      return std::unexpected(for_good(refused));
    }

    auto file = PartFile::create(part);
    if (!file) return std::unexpected(for_good(not_saved(file.error())));
    for (;;) {
      if (stop_check && stop_check()) return std::unexpected(for_good("The download was cancelled."));
      auto piece = response->read(kCopyBuffer, body_wait());
      if (!piece) return std::unexpected(retryable(fmt::format("The download from {} was interrupted.", host)));
      if (piece->empty()) break;
      if (auto written = file->write_all(*piece); !written)
        return std::unexpected(for_good(not_saved(written.error())));
    }
    file->flush();
    file->close();

    if (expected) {
      auto actual = file_digest_hex(part, expected->kind);
      if (!actual) return std::unexpected(for_good(actual.error()));
      if (!digests_match(expected->hex, *actual)) {
        return std::unexpected(retryable(
            fmt::format("The file downloaded from {} kept arriving damaged (checksum mismatch). Try again -- files "
                        "already downloaded are kept.",
                        host)));
      }
    }
    if (std::rename(part.c_str(), destination.c_str()) != 0) {
      return std::unexpected(AttemptFailure{AttemptFailure::Kind::not_renamed, not_saved(errno), std::nullopt});
    }
    return {};
  }
};

std::expected<void, std::string> download_with_client(http::Client& client, std::string_view address,
                                                      const std::filesystem::path& destination,
                                                      const std::optional<ExpectedDigest>& expected,
                                                      const std::function<bool()>& stop_check);

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    bool allowed = (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
    if (!allowed) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

std::expected<void, std::string> http_download_to_file(std::string_view address,
                                                       const std::filesystem::path& destination,
                                                       const std::optional<ExpectedDigest>& expected,
                                                       const std::function<bool()>& stop_check) {
  auto client = download_client(expected ? DownloadClientKind::any_scheme : DownloadClientKind::https_only);
  if (!client) return std::unexpected(client.error());
  return download_with_client(**client, address, destination, expected, stop_check);
}

std::expected<void, std::string> http_download_to_file(std::string_view address,
                                                       const std::filesystem::path& destination,
                                                       const std::optional<ExpectedDigest>& expected,
                                                       const std::function<bool()>& stop_check,
                                                       std::span<const std::string> hosts) {
  auto client = vendor_hosts_client(hosts);
  if (!client) return std::unexpected(client.error());
  if (!is_trusted_https_url(address, hosts)) {
    return std::unexpected(fmt::format("{} could not be reached. Check your internet connection and try again.",
                                       url_host_for_message(address)));
  }
  return download_with_client(**client, address, destination, expected, stop_check);
}

namespace {

std::expected<void, std::string> download_with_client(http::Client& client, std::string_view address,
                                                      const std::filesystem::path& destination,
                                                      const std::optional<ExpectedDigest>& expected,
                                                      const std::function<bool()>& stop_check) {
  const std::filesystem::path part = part_path_of(destination);
  const HttpTiming timing = http_timing();
  const std::string host = url_host_for_message(address);
  const Attempt attempt{client, address, destination, part, expected, stop_check, timing, host};

  note_fetching(address);
  for (int number = 1;; ++number) {
    auto result = attempt.run();
    if (result) return {};
    AttemptFailure& failure = result.error();
    if (failure.kind == AttemptFailure::Kind::not_renamed) return std::unexpected(std::move(failure.message));
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    if (stop_check && stop_check()) return std::unexpected("The download was cancelled.");
    if (failure.kind == AttemptFailure::Kind::for_good || number == kAttempts) {
      return std::unexpected(std::move(failure.message));
    }
    std::chrono::milliseconds pause = timing.retry_pauses[static_cast<std::size_t>(number - 1)];
    if (failure.retry_after) {
      // Seconds beyond the cap are cut to it, so no multiplication can overflow.
      auto cap_seconds =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timing.retry_after_cap).count());
      pause = *failure.retry_after > cap_seconds
                  ? timing.retry_after_cap
                  : std::chrono::milliseconds(static_cast<std::int64_t>(*failure.retry_after) * 1000);
    }
    pause = std::min(pause, timing.retry_after_cap);
    note_retry(address, number, kAttempts, pause);
    if (pause.count() > 0) timing.pause(pause);
  }
}

}  // namespace

}  // namespace vantrel::supervisor
