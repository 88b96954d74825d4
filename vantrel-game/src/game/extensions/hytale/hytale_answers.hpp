// What the Hytale sign-in reads out of the vendor's answers: the device authorization,
// the token endpoint's answer, the account's game profiles and the game session, the
// choice of the hosting profile, and the words of a refused session. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/protocol/event.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::extensions::hytale {

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string sign_in_link;  // verification_uri_complete, else verification_uri
  std::uint64_t lifetime_secs = 900;
  std::uint64_t poll_interval_secs = 5;

  friend bool operator==(const DeviceAuthorization&, const DeviceAuthorization&) = default;
};

// None unless `device_code`, `user_code` and a sign-in link are non-empty text. A lifetime
// or interval that is not a non-negative integer takes its default (900 s, 5 s); an
// interval of 0 becomes 1.
[[nodiscard]] std::optional<DeviceAuthorization> parse_device_authorization(const core::json::Value& answer);

enum class TokenAnswerKind : std::uint8_t {
  tokens,
  authorization_pending,
  slow_down,
  expired_token,
  access_denied,
  invalid_grant,
  other,
};

struct TokenAnswer {
  TokenAnswerKind kind = TokenAnswerKind::other;
  std::string access_token;   // with tokens
  std::string refresh_token;  // with tokens

  friend bool operator==(const TokenAnswer&, const TokenAnswer&) = default;
};

// Tokens for a 2xx answer carrying both tokens as non-empty text; the `error` of any other
// status when it is one of the five known ones; other for everything else. `body` is null
// when the answer was not JSON.
[[nodiscard]] TokenAnswer parse_token_response(std::uint16_t status, const core::json::Value& body);

struct HytaleProfile {
  std::string uuid;
  std::string username;  // empty when the answer gave none

  friend bool operator==(const HytaleProfile&, const HytaleProfile&) = default;
};

// One element of `profiles`: an object whose `uuid` is text (maybe empty).
[[nodiscard]] std::optional<HytaleProfile> read_profile_players(const core::json::Value& element);

// Every element of the answer's `profiles` array; none when any of them does not read.
[[nodiscard]] std::optional<std::vector<HytaleProfile>> parse_profiles(const core::json::Value& answer);

// The profile that hosts the server, the need to ask, or no profile at all.
struct ProfileChoice {
  enum class Kind : std::uint8_t { chosen, ask, none };
  Kind kind = Kind::none;
  std::string uuid;  // with chosen

  friend bool operator==(const ProfileChoice&, const ProfileChoice&) = default;
};

// The remembered profile when it is still listed, else the only one, else ask; none for
// an empty list.
[[nodiscard]] ProfileChoice choose_profile(const std::vector<HytaleProfile>& profiles,
                                           const std::optional<std::string>& remembered);

// One choice per profile, in order: its uuid as the value, its username (or the uuid) as
// the label.
[[nodiscard]] std::vector<protocol::PromptOption> collect_profile_choices(const std::vector<HytaleProfile>& profiles);

// The uuid with the username of the first profile that has it; empty when none has it.
[[nodiscard]] HytaleProfile find_profile(const std::vector<HytaleProfile>& profiles, std::string_view uuid);

struct GameSession {
  std::string session_token;
  std::string identity_token;

  friend bool operator==(const GameSession&, const GameSession&) = default;
};

// Both tokens, as non-empty text; none otherwise.
[[nodiscard]] std::optional<GameSession> parse_game_session(const core::json::Value& answer);

// Why a session was refused (only for status 403), from the words of its body.
[[nodiscard]] std::optional<std::string> entitlement_error_message(std::uint16_t status, std::string_view body);

// vendor_unavailable: the vendor's sign-in service did not answer as expected.
[[nodiscard]] runner::RunnerError vendor_unavailable_error();
// sign_in_expired: the device code's lifetime ran out.
[[nodiscard]] runner::RunnerError sign_in_expired_error();
// sign_in_required: the person declined the sign-in.
[[nodiscard]] runner::RunnerError sign_in_declined_error();
// account_not_allowed: the account has no game profile.
[[nodiscard]] runner::RunnerError no_profile_error();

}  // namespace vantrel::game::extensions::hytale
