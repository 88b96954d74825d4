#include "supervisor/minecraft_fetch/http_get.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/bounded_append.hpp"
#include "core/json/parse.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "supervisor/http/body_text.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/fetch_notes.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"
#include "supervisor/minecraft_fetch/vendor_hosts_client.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {
namespace {

constexpr int kAttempts = 4;

// One attempt's outcome: the whole body of an answer below 400 (or at 600 and above), a
// 404, a body past the cap, or a failure; every other cause of failure is alike to the
// caller.
struct BodyAttempt {
  std::optional<std::string> body;
  bool missing = false;    // the server answered 404
  bool too_large = false;  // the body declared or ran past the cap; asking again would not change it
};

std::string too_large_answer_text(std::string_view address) {
  return core::too_large_to_read_text(fmt::format("The answer from {}", url_document_for_message(address)),
                                      core::kVersionDocumentLimit);
}

// The whole body, or a body past the cap: its declared length is enough to refuse it, and
// reading stops one byte past the cap.
struct CappedBody {
  std::string bytes;
  bool too_large = false;
};
std::expected<CappedBody, http::BodyFailure> read_capped_body(http::Response& response, const http::Wait& wait) {
  constexpr std::uint64_t kMost = core::kVersionDocumentLimit + 1;
  CappedBody body;
  if (const auto declared = response.content_length()) {
    if (*declared > core::kVersionDocumentLimit) return CappedBody{{}, true};
    body.bytes.reserve(static_cast<std::size_t>(*declared));
  }
  for (;;) {
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(std::size_t{1} << 20, kMost - body.bytes.size()));
    auto piece = response.read(ask, wait);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) return body;
    core::append_within(body.bytes, *piece, kMost);
    if (body.bytes.size() > core::kVersionDocumentLimit) return CappedBody{{}, true};
  }
}

// The download wait, ended early when the caller stops, even when the server has stopped
// sending.
http::Wait download_wait(const HttpTiming& timing, const std::function<bool()>& stop_check) {
  http::Wait wait = http::Wait::at_most(timing.download_wait);
  if (stop_check) wait.stop = stop_check;
  return wait;
}

// The request itself always goes out; a stop ends a body that has stalled, and is asked
// again after each attempt.
BodyAttempt fetch_body_once(http::Client& client, std::string_view address, const HttpTiming& timing,
                            const std::function<bool()>& stop_check) {
  auto response = client.send(build_get_request(address), http::Wait::at_most(timing.download_wait));
  if (!response) return {};
  int status = response->status();
  if (status == 404) return BodyAttempt{std::nullopt, true};
  if (status >= 400 && status <= 599) return {};
  auto body = read_capped_body(*response, download_wait(timing, stop_check));
  if (!body) return {};
  if (body->too_large) return BodyAttempt{std::nullopt, false, true};
  return BodyAttempt{std::move(body->bytes), false};
}

// Tries up to four times. With `missing_counts`, a 404 ends the tries with nothing.
template <class T, class Convert>
std::expected<std::optional<T>, std::string> get_with_retries_on(http::Client& client, std::string_view address,
                                                                 const std::function<bool()>& stop_check,
                                                                 bool missing_counts, Convert convert) {
  const HttpTiming timing = http_timing();
  auto failure = [&] {
    return fmt::format("{} could not be reached. Check your internet connection and try again.",
                       url_host_for_message(address));
  };
  note_fetching(address);
  for (int attempt = 1;; ++attempt) {
    BodyAttempt fetched = fetch_body_once(client, address, timing, stop_check);
    if (fetched.missing && missing_counts) return std::optional<T>{};
    if (fetched.too_large) return std::unexpected(too_large_answer_text(address));
    if (fetched.body) {
      if (std::optional<T> value = convert(std::move(*fetched.body))) return std::optional<T>(std::move(*value));
    }
    if (attempt == kAttempts) return std::unexpected(failure());
    if (stop_check && stop_check()) return std::unexpected(failure());
    const std::chrono::milliseconds pause = timing.retry_pauses[static_cast<std::size_t>(attempt - 1)];
    note_retry(address, attempt, kAttempts, pause);
    timing.pause(pause);
  }
}

template <class T, class Convert>
std::expected<T, std::string> get_with_retries(std::string_view address, const std::function<bool()>& stop_check,
                                               Convert convert) {
  auto client = download_client(DownloadClientKind::https_only);
  if (!client) return std::unexpected(client.error());
  auto got = get_with_retries_on<T>(**client, address, stop_check, false, convert);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(**got);
}

std::optional<std::string> as_valid_text(std::string body) { return core::unicode::to_valid_utf8(body); }

}  // namespace

std::expected<core::json::Value, std::string> wait_response(http::Client& client, const http::Request& request,
                                                            const std::function<bool()>& stop_check) {
  const HttpTiming timing = http_timing();
  auto response = client.send(request, download_wait(timing, stop_check));
  if (!response) return std::unexpected(std::move(response.error().text));
  const int status = response->status();
  if (status >= 400) return std::unexpected(fmt::format("HTTP {}", status));
  auto body = read_capped_body(*response, download_wait(timing, stop_check));
  if (!body) return std::unexpected(std::move(body.error().text));
  if (body->too_large) return std::unexpected(too_large_answer_text(request.url));
  auto value = core::json::parse_value(body->bytes);
  if (!value) return std::unexpected(std::string("the answer is not JSON"));
  return std::move(*value);
}

std::expected<core::json::Value, std::string> http_get_json(std::string_view address,
                                                            const std::function<bool()>& stop_check) {
  return get_with_retries<core::json::Value>(address, stop_check,
                                             [](std::string body) -> std::optional<core::json::Value> {
                                               auto value = core::json::parse_value(body);
                                               if (!value) return std::nullopt;
                                               return std::move(*value);
                                             });
}

std::expected<std::string, std::string> http_get_text(std::string_view address,
                                                      const std::function<bool()>& stop_check) {
  return get_with_retries<std::string>(address, stop_check, as_valid_text);
}

std::expected<std::optional<std::string>, std::string> http_get_text_unless_missing(
    std::string_view address, const std::function<bool()>& stop_check, std::span<const std::string> hosts) {
  auto client = vendor_hosts_client(hosts);
  if (!client) return std::unexpected(client.error());
  if (!is_trusted_https_url(address, hosts)) {
    return std::unexpected(fmt::format("{} could not be reached. Check your internet connection and try again.",
                                       url_host_for_message(address)));
  }
  return get_with_retries_on<std::string>(**client, address, stop_check, true, as_valid_text);
}

}  // namespace vantrel::supervisor
