// The Hytale start: the host signs in with the vendor's account service (renewing a kept
// sign-in, or the device sign-in whose link and code the person sees), the account's game
// profile that hosts the server is chosen (asked when it is not clear), and a game session
// is opened for the server. Its tokens and the profile become the start's outputs.
#pragma once

#include <chrono>
#include <expected>

#include "game/extensions/game_extension.hpp"
#include "supervisor/vendor_http/vendor_client.hpp"

namespace vantrel::game::extensions::hytale {

// The waits of a start; the values are the program's.
struct HytaleTimings {
  supervisor::VendorLimits requests{};
  // How long one of the vendor's seconds (poll intervals, a code's lifetime) lasts here.
  std::chrono::milliseconds second{std::chrono::seconds(1)};
};

// A code's lifetime beyond a day counts as a day, so its deadline can always be kept.
inline constexpr std::uint64_t kLongestSignInSecs = 86400;

// The outputs sessionToken, identityToken and ownerUuid with the run's watcher, or why
// the start cannot go on. Blocks the job thread; the job's stop flag ends it early.
[[nodiscard]] std::expected<PreparedExtension, RunnerError> hytale_prepare(const ExtensionContext& context,
                                                                           const HytaleTimings& timings = {});

}  // namespace vantrel::game::extensions::hytale
