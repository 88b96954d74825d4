// The Hytale sign-in kept on this computer outside a run: whether there is one (and whose,
// and whether it has lapsed), and signing out.
#pragma once

#include <cstdint>
#include <expected>

#include "game/extensions/game_extension.hpp"

namespace vantrel::game::extensions::hytale {

// A sign-in this old (30 days) has lapsed at the vendor.
inline constexpr std::uint64_t kSignInLapsesAfterSecs = 2592000;

// Removes the kept sign-in; nothing kept is no failure. The servers' remembered profiles
// stay.
[[nodiscard]] std::expected<void, RunnerError> hytale_forget(const SignInStore& store);

// Every failure becomes missing fields: a lock held elsewhere gives none of the three.
[[nodiscard]] ExtensionStatus hytale_status(const SignInStore& store);

// The same at a given time, in seconds since the Unix epoch.
[[nodiscard]] ExtensionStatus hytale_status_at(const SignInStore& store, std::uint64_t now_secs);

}  // namespace vantrel::game::extensions::hytale
