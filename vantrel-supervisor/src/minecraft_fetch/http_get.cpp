#include "core/unicode.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/parse.hpp"
#include "supervisor/http/body_text.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"

namespace vantrel::supervisor {
namespace {

constexpr int kAttempts = 4;

// One attempt: the whole body of an answer below 400 (or at 600 and above), or nothing.
// Every cause of failure is alike to the caller.
std::optional<std::string> fetch_body_once(http::Client& client, std::string_view address, const HttpTiming& timing) {
  auto response = client.send(build_get_request(address), http::Wait::at_most(timing.download_wait));
  if (!response) return std::nullopt;
  int status = response->status();
  if (status >= 400 && status <= 599) return std::nullopt;
  auto body = response->read_all(http::Wait::at_most(timing.download_wait));
  if (!body) return std::nullopt;
  return std::move(*body);
}

template <class T, class Convert>
std::expected<T, std::string> get_with_retries(std::string_view address, const std::function<bool()>& stop_check,
                                               Convert convert) {
  auto client = download_client(DownloadClientKind::https_only);
  if (!client) return std::unexpected(client.error());
  const HttpTiming timing = http_timing();
  auto failure = [&] {
    return fmt::format("{} could not be reached. Check your internet connection and try again.",
                       url_host_for_message(address));
  };
  for (int attempt = 1;; ++attempt) {
    if (auto body = fetch_body_once(**client, address, timing)) {
      if (std::optional<T> value = convert(std::move(*body))) return std::move(*value);
    }
    if (attempt == kAttempts) return std::unexpected(failure());
    if (stop_check && stop_check()) return std::unexpected(failure());
    timing.pause(timing.retry_pauses[static_cast<std::size_t>(attempt - 1)]);
  }
}

}  // namespace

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
  return get_with_retries<std::string>(address, stop_check, [](std::string body) -> std::optional<std::string> {
    return core::unicode::to_valid_utf8(body);
  });
}

}  // namespace vantrel::supervisor
