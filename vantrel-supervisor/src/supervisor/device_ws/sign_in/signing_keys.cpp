#include "supervisor/device_ws/sign_in/signing_keys.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/device_ws/sign_in/service_requests.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<SigningKeySet, std::string> fetch_signing_keys(const DeviceWsShared& server) {
  auto answer = send_service_request(server, http::Method::get, server.config.jwks_url, std::nullopt);
  if (!answer) return std::unexpected("the signing keys could not be fetched: " + answer.error());
  // Any status: the body says whether there are keys.
  return signing_keys_from_body(answer->body);
}

std::optional<SigningKeySet> held_keys(SigningKeyCache& cache) {
  std::lock_guard guard(cache.lock);
  return cache.keys;
}

std::expected<std::string, std::string> verify_with(const SigningKeySet& keys, const std::string& kid,
                                                    std::string_view token) {
  const auto key = keys.find(kid);
  if (key == keys.end()) return std::unexpected("the token was signed by a key this device does not know");
  return verify_token_with_key(token, key->second, std::chrono::system_clock::now());
}

}  // namespace

std::expected<SigningKeySet, std::string> current_signing_keys(const DeviceWsShared& server, bool force_refresh) {
  SigningKeyCache& cache = *server.signing_keys;
  const Clock::time_point asked = Clock::now();
  std::lock_guard fetching(cache.fetch_lock);
  {
    std::lock_guard guard(cache.lock);
    // A fetch ended while this call waited: take its outcome.
    if (cache.last_fetch && *cache.last_fetch >= asked) {
      if (cache.keys) return *cache.keys;
      return std::unexpected("the signing keys could not be fetched");
    }
    if (cache.keys &&
        (!force_refresh || (cache.last_fetch && Clock::now() - *cache.last_fetch < server.key_refetch_interval))) {
      return *cache.keys;
    }
  }
  auto fetched = fetch_signing_keys(server);
  std::lock_guard guard(cache.lock);
  cache.last_fetch = Clock::now();
  if (fetched) {
    cache.keys = *fetched;
    return fetched;
  }
  if (cache.keys) {
    device_ws_log_warn("{}; keeping the keys already held", fetched.error());
    return *cache.keys;
  }
  return fetched;
}

std::expected<std::string, std::string> verify_token(const DeviceWsShared& server, std::string_view token) {
  const auto header = decode_token_header(token);
  if (!header) return std::unexpected(header.error());
  const auto kid = token_key_id(*header);
  if (!kid) return std::unexpected("the token names no signing key");
  auto keys = current_signing_keys(server, false);
  if (!keys) return std::unexpected(keys.error());
  if (!keys->contains(*kid)) {
    keys = current_signing_keys(server, true);
    if (!keys) return std::unexpected(keys.error());
  }
  return verify_with(*keys, *kid, token);
}

std::expected<std::string, std::string> recheck_token(const DeviceWsShared& server, std::string_view token) {
  const auto header = decode_token_header(token);
  if (!header) return std::unexpected(header.error());
  const auto kid = token_key_id(*header);
  if (!kid) return std::unexpected("the token names no signing key");
  const auto keys = held_keys(*server.signing_keys);
  if (!keys) return std::unexpected("the signing keys could not be fetched");
  return verify_with(*keys, *kid, token);
}

}  // namespace vantrel::supervisor::device_ws
