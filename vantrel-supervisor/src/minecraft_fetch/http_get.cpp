#include "supervisor/minecraft_fetch/http_get.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "supervisor/http/body_text.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"
#include "supervisor/minecraft_fetch/vendor_hosts_client.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {
namespace {

constexpr int kAttempts = 4;

// One attempt's outcome: the whole body of an answer below 400 (or at 600 and above), a
// 404, or a failure; every other cause of failure is alike to the caller.
struct BodyAttempt {
  std::optional<std::string> body;
  bool missing = false;  // the server answered 404
};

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
  auto body = response->read_all(download_wait(timing, stop_check));
  if (!body) return {};
  return BodyAttempt{std::move(*body), false};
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
  for (int attempt = 1;; ++attempt) {
    BodyAttempt fetched = fetch_body_once(client, address, timing, stop_check);
    if (fetched.missing && missing_counts) return std::optional<T>{};
    if (fetched.body) {
      if (std::optional<T> value = convert(std::move(*fetched.body))) return std::optional<T>(std::move(*value));
    }
    if (attempt == kAttempts) return std::unexpected(failure());
    if (stop_check && stop_check()) return std::unexpected(failure());
    timing.pause(timing.retry_pauses[static_cast<std::size_t>(attempt - 1)]);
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
  auto body = response->read_all(download_wait(timing, stop_check));
  if (!body) return std::unexpected(std::move(body.error().text));
  auto value = core::json::parse_value(*body);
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
