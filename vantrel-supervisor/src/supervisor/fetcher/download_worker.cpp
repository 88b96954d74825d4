#include "supervisor/fetcher/download_worker.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <system_error>

#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/part_file.hpp"
#include "supervisor/http/client.hpp"
#include "supervisor/http/url.hpp"

namespace vantrel::supervisor {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr std::uint64_t kReportEvery = 4 * 1024 * 1024;
constexpr std::size_t kPiece = 256 * 1024;
// With a site, the tenth redirect is refused.
constexpr std::size_t kSiteVisits = 10;
constexpr std::size_t kFollowsWithoutSite = 10;

struct DownloadContext {
  std::string_view address;
  const std::filesystem::path& part_path;
  std::uint64_t resume_from = 0;  // the part file's size found at the start
  std::optional<std::uint64_t> expected_size;
  std::optional<std::uint64_t> size_limit;
  std::optional<std::string_view> site;
  http::SchemeRule schemes = http::SchemeRule::http_or_https;
  const std::function<void(const FetchProgress&)>& progress;
  const std::function<bool()>& stop_check;
  Sha256Stream* digest = nullptr;
};

// Brings the digest to cover exactly the first `bytes` bytes of the part file, from the
// file itself; the bytes written after them are fed as they go.
std::expected<void, std::string> digest_part_prefix(const DownloadContext& ctx, std::uint64_t bytes) {
  if (!ctx.digest) return {};
  ctx.digest->reset();
  if (bytes == 0) return {};
  return add_file_prefix(*ctx.digest, ctx.part_path, bytes);
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The total of "bytes a-b/total" or "bytes */total".
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  auto slash = header->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = header->substr(slash + 1);
  std::uint64_t total = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

constexpr std::string_view kInsecureRedirect = "redirected to an address that is not https";

// Follows redirects anywhere, but over https only.
http::RedirectPolicy https_policy() {
  return [limit = http::limit_redirects(kFollowsWithoutSite)](
             std::string_view target, std::span<const std::string> visited) -> std::optional<std::string> {
    const auto origin = http::origin_of(target);
    if (!origin || origin->scheme != "https") return std::string(kInsecureRedirect);
    return limit(target, visited);
  };
}

http::RedirectPolicy site_policy(std::optional<http::Origin> site) {
  return [site = std::move(site)](std::string_view target,
                                  std::span<const std::string> visited) -> std::optional<std::string> {
    if (visited.size() >= kSiteVisits) return "too many redirects";
    if (!site || http::origin_of(target) != *site) return "redirected off the vendor's site";
    return std::nullopt;
  };
}

// The transfer itself. Every wait is cut into slices of at most 100 ms, between which the
// stop watcher asks `stop_check`.
std::expected<void, std::string> stream_download(http::EventLoop& loop, const DownloadContext& ctx,
                                                 const http::Wait& watcher) {
  const std::string label = download_host_label(ctx.address);
  const std::string stopped = "the download was stopped.";
  const std::string off_site = fmt::format(
      "{} tried to send this download somewhere other than its own site, so Vantrel has not followed it.", label);
  std::optional<http::Origin> site_origin = ctx.site ? http::origin_of(*ctx.site) : std::nullopt;

  const bool https_only = ctx.schemes == http::SchemeRule::https_only;
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.schemes = ctx.schemes;
  settings.redirects = ctx.site     ? site_policy(site_origin)
                       : https_only ? https_policy()
                                    : http::limit_redirects(kFollowsWithoutSite);
  auto client = http::Client::build(std::move(settings));
  if (!client) return std::unexpected("Vantrel could not start a download on this computer.");

  const std::uint64_t n = ctx.resume_from;
  http::Request request;
  request.url = std::string(ctx.address);
  if (n > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", n), false});

  auto response = (*client)->send(request, watcher, loop);
  if (!response) {
    if (response.error().kind == http::SendError::Kind::stopped) return std::unexpected(stopped);
    if (response.error().kind == http::SendError::Kind::redirect && ctx.site) return std::unexpected(off_site);
    if (response.error().kind == http::SendError::Kind::redirect && https_only &&
        response.error().text == kInsecureRedirect) {
      return std::unexpected(fmt::format(
          "{} tried to send this download to an address that is not secure (https), so Vantrel has not followed it.",
          label));
    }
    return std::unexpected(fmt::format("Vantrel could not reach {}.", label));
  }
  if (ctx.site && (!site_origin || http::origin_of(response->final_url()) != *site_origin)) {
    return std::unexpected(off_site);
  }

  const int status = response->status();
  // A part file that is already whole: the server has nothing past its end. The caller's
  // check of the file decides whether it is the right one.
  if (n > 0 && (status == 416 || (status == 206 && content_range_total(response->header("Content-Range")) == n))) {
    return digest_part_prefix(ctx, n);
  }
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("{} did not have the file Vantrel asked for.", label));
  }

  const bool resuming = status == 206 && n > 0;
  auto file = resuming ? PartFile::reopen_at(ctx.part_path, n) : PartFile::create(ctx.part_path);
  if (!file) return std::unexpected(write_failure_message(ctx.part_path));

  const std::uint64_t start = resuming ? n : 0;
  if (auto prefix = digest_part_prefix(ctx, start); !prefix) return prefix;
  const std::optional<std::uint64_t> declared = response->content_length();
  std::optional<std::uint64_t> total = declared ? std::optional(start + *declared) : ctx.expected_size;
  std::uint64_t received = start;
  std::uint64_t since_report = 0;
  auto report = [&] {
    if (ctx.progress) ctx.progress(fetch_progress::Bytes{"download", received, total});
  };
  const std::string ended_early =
      fmt::format("the download from {} ended before the whole file arrived. Trying again usually fixes this.", label);

  for (;;) {
    if (ctx.stop_check && ctx.stop_check()) return std::unexpected(stopped);
    auto piece = response->read(kPiece, watcher);
    if (!piece) {
      const auto& failure = piece.error();
      if (failure.kind == http::BodyFailure::Kind::stopped) return std::unexpected(stopped);
      if (failure.kind == http::BodyFailure::Kind::closed_early && declared && received - start < *declared) {
        return std::unexpected(ended_early);
      }
      return std::unexpected(fmt::format("the download from {} was interrupted.", label));
    }
    if (piece->empty()) {
      if (declared && received - start != *declared) return std::unexpected(ended_early);
      report();
      file->close();
      return {};
    }
    if (!file->write_all(*piece)) return std::unexpected(write_failure_message(ctx.part_path));
    if (ctx.digest) ctx.digest->update(*piece);
    received += piece->size();
    since_report += piece->size();
    if (ctx.size_limit && received > *ctx.size_limit) {
      file->close();
      std::error_code ignored;
      std::filesystem::remove(ctx.part_path, ignored);
      return std::unexpected(oversize_download_message(ctx.address));
    }
    if (since_report >= kReportEvery) {
      since_report = 0;
      report();
    }
  }
}

// Runs the transfer together with the stop watcher on the download's own event loop and
// gives the first result. A stop drops the transfer at once: its connection and the
// part file are closed, and the part file stays on disk.
std::expected<void, std::string> run_download_blocking(http::EventLoop& loop, const DownloadContext& ctx) {
  const http::Wait watcher = http::Wait::until_stopped(ctx.stop_check, kStopPoll);
  return stream_download(loop, ctx, watcher);
}

}  // namespace

std::string oversize_download_message(std::string_view address) {
  return fmt::format("{} sent more than the file Vantrel asked for, so Vantrel has stopped the download.",
                     download_host_label(address));
}

std::expected<void, std::string> download_worker(std::string_view address, const std::filesystem::path& part_path,
                                                 std::optional<std::uint64_t> expected_size,
                                                 std::optional<std::uint64_t> size_limit,
                                                 std::optional<std::string_view> site, const FetchRequest& request,
                                                 http::SchemeRule schemes, Sha256Stream* digest) {
  std::uint64_t n = size_or_zero(part_path);
  if (expected_size) {
    if (n == *expected_size) {
      if (!digest) return {};
      digest->reset();
      return add_file_prefix(*digest, part_path, n);
    }
    if (n > *expected_size) {
      std::error_code ignored;
      std::filesystem::remove(part_path, ignored);
      n = 0;
      size_limit = expected_size;
    }
  }

  auto loop = http::make_event_loop();
  if (!loop) return std::unexpected("Vantrel could not start a download worker.");
  const DownloadContext ctx{address,          part_path,          n,     expected_size, size_limit, site, schemes,
                            request.progress, request.stop_check, digest};
  return run_download_blocking(**loop, ctx);
}

}  // namespace vantrel::supervisor
