#include "game/extensions/hytale/hytale_answers.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::game::extensions::hytale {

namespace {

using runner::RunnerError;
using runner::RunnerErrorCode;

// The non-empty text under `key` of an object; none otherwise.
std::optional<std::string> hytale_nonempty_text(const core::json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// A non-negative whole number under `key`; none for anything else.
std::optional<std::uint64_t> hytale_whole_number(const core::json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<DeviceAuthorization> parse_device_authorization(const core::json::Value& answer) {
  auto device_code = hytale_nonempty_text(answer, "device_code");
  auto user_code = hytale_nonempty_text(answer, "user_code");
  auto link = hytale_nonempty_text(answer, "verification_uri_complete");
  if (!link) link = hytale_nonempty_text(answer, "verification_uri");
  if (!device_code || !user_code || !link) return std::nullopt;
  DeviceAuthorization authorization{
      .device_code = std::move(*device_code),
      .user_code = std::move(*user_code),
      .sign_in_link = std::move(*link),
  };
  if (auto lifetime = hytale_whole_number(answer, "expires_in")) authorization.lifetime_secs = *lifetime;
  if (auto interval = hytale_whole_number(answer, "interval")) {
    authorization.poll_interval_secs = *interval == 0 ? 1 : *interval;
  }
  return authorization;
}

TokenAnswer parse_token_response(std::uint16_t status, const core::json::Value& body) {
  if (status >= 200 && status <= 299) {
    auto access = hytale_nonempty_text(body, "access_token");
    auto refresh = hytale_nonempty_text(body, "refresh_token");
    if (access && refresh) {
      return TokenAnswer{.kind = TokenAnswerKind::tokens, .access_token = *access, .refresh_token = *refresh};
    }
    return TokenAnswer{};
  }
  if (!body.is_object()) return TokenAnswer{};
  auto error = body.find("error");
  if (error == body.end() || !error->is_string()) return TokenAnswer{};
  const std::string& word = error->get_ref<const std::string&>();
  TokenAnswer answer;
  if (word == "authorization_pending") answer.kind = TokenAnswerKind::authorization_pending;
  if (word == "slow_down") answer.kind = TokenAnswerKind::slow_down;
  if (word == "expired_token") answer.kind = TokenAnswerKind::expired_token;
  if (word == "access_denied") answer.kind = TokenAnswerKind::access_denied;
  if (word == "invalid_grant") answer.kind = TokenAnswerKind::invalid_grant;
  return answer;
}

std::optional<HytaleProfile> read_profile_players(const core::json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto uuid = element.find("uuid");
  if (uuid == element.end() || !uuid->is_string()) return std::nullopt;
  HytaleProfile profile{.uuid = uuid->get<std::string>(), .username = {}};
  if (auto name = element.find("username"); name != element.end() && name->is_string()) {
    profile.username = name->get<std::string>();
  }
  return profile;
}

std::optional<std::vector<HytaleProfile>> parse_profiles(const core::json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto list = answer.find("profiles");
  if (list == answer.end() || !list->is_array()) return std::nullopt;
  std::vector<HytaleProfile> profiles;
  for (const auto& element : *list) {
    auto profile = read_profile_players(element);
    if (!profile) return std::nullopt;
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

ProfileChoice choose_profile(const std::vector<HytaleProfile>& profiles, const std::optional<std::string>& remembered) {
  if (remembered) {
    for (const HytaleProfile& profile : profiles) {
      if (profile.uuid == *remembered) return ProfileChoice{.kind = ProfileChoice::Kind::chosen, .uuid = profile.uuid};
    }
  }
  if (profiles.size() == 1) return ProfileChoice{.kind = ProfileChoice::Kind::chosen, .uuid = profiles.front().uuid};
  if (profiles.empty()) return ProfileChoice{.kind = ProfileChoice::Kind::none, .uuid = {}};
  return ProfileChoice{.kind = ProfileChoice::Kind::ask, .uuid = {}};
}

std::vector<protocol::PromptOption> collect_profile_choices(const std::vector<HytaleProfile>& profiles) {
  std::vector<protocol::PromptOption> choices;
  for (const HytaleProfile& profile : profiles) {
    choices.push_back(protocol::PromptOption{.value = profile.uuid,
                                             .label = profile.username.empty() ? profile.uuid : profile.username});
  }
  return choices;
}

HytaleProfile find_profile(const std::vector<HytaleProfile>& profiles, std::string_view uuid) {
  for (const HytaleProfile& profile : profiles) {
    if (profile.uuid == uuid) return profile;
  }
  return HytaleProfile{.uuid = std::string(uuid), .username = {}};
}

std::optional<GameSession> parse_game_session(const core::json::Value& answer) {
  auto session = hytale_nonempty_text(answer, "sessionToken");
  auto identity = hytale_nonempty_text(answer, "identityToken");
  if (!session || !identity) return std::nullopt;
  return GameSession{.session_token = std::move(*session), .identity_token = std::move(*identity)};
}

std::optional<std::string> entitlement_error_message(std::uint16_t status, std::string_view body) {
  if (status != 403) return std::nullopt;
  const std::string words = core::unicode::to_ascii_lower(body);
  if (words.find("limit") != std::string::npos || words.find("too many") != std::string::npos) {
    return "This Hytale account already has as many servers running as it is allowed. Stop one, then try again.";
  }
  if (words.find("entitle") != std::string::npos || words.find("own") != std::string::npos) {
    return "This Hytale account does not own Hytale, so it cannot host a server.";
  }
  return "This Hytale account cannot host a server right now: it may not own Hytale, or may already have as many "
         "servers running as it is allowed.";
}

RunnerError vendor_unavailable_error() {
  return RunnerError{RunnerErrorCode::vendor_unavailable,
                     "Hytale's sign-in service could not be reached, or did not answer as expected. Try again in a "
                     "few minutes."};
}

RunnerError sign_in_expired_error() {
  return RunnerError{RunnerErrorCode::sign_in_expired,
                     "The Hytale sign-in code expired before it was used. Start the server again for a new one."};
}

RunnerError sign_in_declined_error() {
  return RunnerError{RunnerErrorCode::sign_in_required,
                     "The Hytale sign-in was declined, so this server cannot start. Start it again to sign in."};
}

RunnerError no_profile_error() {
  return RunnerError{RunnerErrorCode::account_not_allowed,
                     "This Hytale account has no game profile to host a server with."};
}

}  // namespace vantrel::game::extensions::hytale
