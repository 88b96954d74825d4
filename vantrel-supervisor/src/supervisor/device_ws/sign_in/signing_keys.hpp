// The web service's signing keys as this server holds them, and the token check that uses
// them. A fetch runs with the cache's fetch lock held, so that callers arriving meanwhile
// take its result instead of fetching again; the functions that may fetch wait for the
// network and run on blocking threads.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/device_ws/sign_in/token_verifier.hpp"

namespace vantrel::supervisor::device_ws {

struct DeviceWsShared;

struct SigningKeyCache {
  std::mutex fetch_lock;  // held across a whole fetch
  std::mutex lock;        // guards the members below; held only to read or replace them
  std::optional<SigningKeySet> keys;
  std::optional<std::chrono::steady_clock::time_point> last_fetch;  // when the last fetch ended
};

// The held key set, fetched first when none is held, and fetched again on `force_refresh`
// at most once per refetch interval. A failed refetch keeps the held keys (with a warning).
[[nodiscard]] std::expected<SigningKeySet, std::string> current_signing_keys(const DeviceWsShared& server,
                                                                             bool force_refresh);

// The subject of an accepted token, or the reason it was rejected. May fetch keys.
[[nodiscard]] std::expected<std::string, std::string> verify_token(const DeviceWsShared& server,
                                                                   std::string_view token);

// The same check against the keys already held, without any fetch; for a token that was
// accepted before and is checked again on later messages.
[[nodiscard]] std::expected<std::string, std::string> recheck_token(const DeviceWsShared& server,
                                                                    std::string_view token);

}  // namespace vantrel::supervisor::device_ws
