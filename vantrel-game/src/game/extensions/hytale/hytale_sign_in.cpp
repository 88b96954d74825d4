#include "game/extensions/hytale/hytale_sign_in.hpp"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/extensions/hytale_settings.hpp"
#include "core/json/parse.hpp"
#include "core/text/time_stamp.hpp"
#include "core/unicode.hpp"
#include "game/extensions/hytale/hytale_answers.hpp"
#include "game/extensions/hytale/hytale_service.hpp"
#include "game/extensions/hytale/hytale_watcher.hpp"
#include "game/extensions/prompt.hpp"
#include "game/extensions/registry.hpp"
#include "game/extensions/store/extension_record.hpp"
#include "game/extensions/store/sign_in_record.hpp"
#include "game/extensions/store/sign_in_store.hpp"
#include "game/runner/job/stop_wait.hpp"

namespace vantrel::game::extensions::hytale {

namespace {

using core::extensions::settings_text;
using runner::RunnerErrorCode;
using supervisor::VendorForm;
using supervisor::VendorRequest;
using supervisor::VendorResponse;
namespace http = supervisor::http;

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

std::uint64_t hytale_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool hytale_status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

// The answer's JSON; null when it is not JSON.
core::json::Value hytale_json_or_null(const std::string& body) {
  auto value = core::json::parse_value(body);
  return value ? std::move(*value) : core::json::Value();
}

// What one start needs on every step.
struct HytaleStart {
  const ExtensionContext& context;
  const HytaleTimings& timings;
  const core::json::Value& settings;
  SignInStore store;
  std::vector<std::string> hosts;  // Hytale's own service among the vendor hosts
  std::shared_ptr<std::atomic<bool>> stop;

  [[nodiscard]] std::string setting(std::string_view key) const { return settings_text(settings, key); }

  [[nodiscard]] std::expected<VendorResponse, RunnerError> send(const VendorRequest& request) const {
    return hytale_request(
        request, hosts, [stop = stop] { return stop->load(); }, timings.requests);
  }

  [[nodiscard]] VendorRequest form_post(std::string_view key, VendorForm form) const {
    return VendorRequest{.address = setting(key), .headers = {}, .body = std::move(form), .method = http::Method::post};
  }
};

// Step 1, under the store lock: renew a kept sign-in. The access token when it was
// renewed; none when there is no sign-in to renew (or the vendor dropped it).
std::expected<std::optional<std::string>, RunnerError> renew_kept_sign_in(const HytaleStart& start) {
  auto lock = store_lock(start.store.folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::optional<core::json::Value> record = local_secret_open(start.store);
  const std::optional<std::string> refresh = stored_refresh_token(record);
  if (!refresh) {
    // Kept as it was opened; a kept file that does not open here is left alone.
    if (record) {
      if (auto kept = store_keep_record(start.store, *lock, *record); !kept) return std::unexpected(kept.error());
    }
    return std::nullopt;
  }

  auto answer = start.send(start.form_post("tokenUrl", VendorForm{{{"client_id", start.setting("clientId")},
                                                                   {"grant_type", "refresh_token"},
                                                                   {"refresh_token", *refresh}}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const TokenAnswer tokens = parse_token_response(answer->status, hytale_json_or_null(answer->body));
  switch (tokens.kind) {
    case TokenAnswerKind::tokens: {
      const std::optional<StoredAccountFields> fields = stored_account_fields(record);
      std::optional<std::string_view> account;
      if (fields && fields->account) account = *fields->account;
      const core::json::Value next = stored_credentials_json(tokens.refresh_token, hytale_unix_seconds(), account);
      if (auto kept = store_keep_record(start.store, *lock, next); !kept) return std::unexpected(kept.error());
      return tokens.access_token;
    }
    case TokenAnswerKind::invalid_grant:
      if (auto removed = store_remove_opened_record(start.store, *lock); !removed) {
        return std::unexpected(removed.error());
      }
      return std::nullopt;
    default: return std::unexpected(vendor_unavailable_error());
  }
}

// Step 2: the device sign-in. The access token.
std::expected<std::string, RunnerError> device_sign_in(const HytaleStart& start) {
  auto offered = start.send(start.form_post(
      "deviceUrl", VendorForm{{{"client_id", start.setting("clientId")}, {"scope", start.setting("scope")}}}));
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!hytale_status_ok(offered->status)) return std::unexpected(vendor_unavailable_error());
  auto answer = core::json::parse_value(offered->body);
  if (!answer) return std::unexpected(vendor_unavailable_error());
  const std::optional<DeviceAuthorization> device = parse_device_authorization(*answer);
  if (!device) return std::unexpected(vendor_unavailable_error());

  if (auto shown = offer_sign_in(start.context, SignInLink{.expires_in_secs = device->lifetime_secs,
                                                           .url = device->sign_in_link,
                                                           .code = device->user_code,
                                                           .purpose = protocol::SignInPurpose::server});
      !shown) {
    return std::unexpected(shown.error());
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::min(device->lifetime_secs, kLongestSignInSecs) * start.timings.second;
  std::uint64_t interval = device->poll_interval_secs;
  for (;;) {
    // An interval past a day would outlast the lifetime anyway.
    const std::uint64_t wait = std::min(interval, kLongestSignInSecs);
    if (runner::sleep_until_or_stopped(*start.stop, wait * start.timings.second)) {
      return std::unexpected(start_cancelled_error());
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(sign_in_expired_error());
    auto polled = start.send(start.form_post("tokenUrl", VendorForm{{{"client_id", start.setting("clientId")},
                                                                     {"grant_type", std::string(kDeviceGrant)},
                                                                     {"device_code", device->device_code}}}));
    if (!polled) return std::unexpected(std::move(polled.error()));
    const TokenAnswer tokens = parse_token_response(polled->status, hytale_json_or_null(polled->body));
    switch (tokens.kind) {
      case TokenAnswerKind::tokens: {
        if (auto saved = store_save_sign_in(start.store, tokens.refresh_token); !saved) {
          return std::unexpected(std::move(saved.error()));
        }
        send_signed_in(start.context);
        return tokens.access_token;
      }
      case TokenAnswerKind::authorization_pending: continue;
      case TokenAnswerKind::slow_down:
        interval += 5;  // for the rest of this sign-in
        continue;
      case TokenAnswerKind::expired_token: return std::unexpected(sign_in_expired_error());
      case TokenAnswerKind::access_denied: return std::unexpected(sign_in_declined_error());
      case TokenAnswerKind::invalid_grant:
      case TokenAnswerKind::other: break;
    }
    return std::unexpected(vendor_unavailable_error());
  }
}

// The profile this server remembered, from its extension record.
std::optional<std::string> remembered_profile(const ExtensionContext& context) {
  const std::optional<core::json::Value> record = read_extension_sign_in_file(context.server_record_path);
  if (!record || !record->is_object()) return std::nullopt;
  auto profile = record->find("profile");
  if (profile == record->end() || !profile->is_string()) return std::nullopt;
  return profile->get<std::string>();
}

// Step 3: the profile that hosts the server. Its uuid.
std::expected<std::string, RunnerError> hosting_profile(const HytaleStart& start, std::string_view access) {
  auto answer = start.send(with_authorization_header(
      VendorRequest{.address = start.setting("profilesUrl"), .headers = {}, .body = {}, .method = http::Method::get},
      access));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!hytale_status_ok(answer->status)) return std::unexpected(vendor_unavailable_error());
  auto listed = core::json::parse_value(answer->body);
  if (!listed) return std::unexpected(vendor_unavailable_error());
  const std::optional<std::vector<HytaleProfile>> profiles = parse_profiles(*listed);
  if (!profiles) return std::unexpected(vendor_unavailable_error());

  const ProfileChoice choice = choose_profile(*profiles, remembered_profile(start.context));
  std::string chosen;
  switch (choice.kind) {
    case ProfileChoice::Kind::none: return std::unexpected(no_profile_error());
    case ProfileChoice::Kind::chosen: chosen = choice.uuid; break;
    case ProfileChoice::Kind::ask: {
      auto answered = extension_prompt(start.context, Question{
                                                          .title = "Which Hytale profile hosts this server?",
                                                          .options = collect_profile_choices(*profiles),
                                                          .message = "Players will see this server as hosted by that "
                                                                     "profile.",
                                                      });
      if (!answered) return std::unexpected(std::move(answered.error()));
      chosen = std::move(*answered);
      if (auto saved =
              save_extension_sign_in_file(start.context.server_record_path, core::json::Value{{"profile", chosen}});
          !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      break;
    }
  }
  const std::string account = find_profile(*profiles, chosen).username;
  if (!account.empty()) {
    if (auto named = store_set_account(start.store, account); !named) return std::unexpected(std::move(named.error()));
  }
  return chosen;
}

// Step 4: the game session for the profile.
std::expected<GameSession, RunnerError> open_game_session(const HytaleStart& start, std::string_view access,
                                                          std::string_view profile) {
  std::string resource = start.setting("sessionUrl");
  while (resource.ends_with('/')) resource.pop_back();
  auto answer = start.send(with_authorization_header(VendorRequest{.address = resource + "/new",
                                                                   .headers = {},
                                                                   .body = core::json::Value{{"uuid", profile}},
                                                                   .method = http::Method::post},
                                                     access));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto refused = entitlement_error_message(answer->status, core::unicode::to_valid_utf8(answer->body))) {
    return std::unexpected(RunnerError{RunnerErrorCode::account_not_allowed, std::move(*refused)});
  }
  if (!hytale_status_ok(answer->status)) return std::unexpected(vendor_unavailable_error());
  auto opened = core::json::parse_value(answer->body);
  if (!opened) return std::unexpected(vendor_unavailable_error());
  std::optional<GameSession> session = parse_game_session(*opened);
  if (!session) return std::unexpected(vendor_unavailable_error());
  return std::move(*session);
}

}  // namespace

std::expected<PreparedExtension, RunnerError> hytale_prepare(const ExtensionContext& context,
                                                             const HytaleTimings& timings) {
  const core::json::Value& settings = context.config.get();
  // Before the store is opened: a kept sign-in never leaves for anywhere else.
  if (!settings_stay_with_hytale(settings)) {
    return std::unexpected(RunnerError{RunnerErrorCode::extension_failed, std::string(kHytaleElsewhereMessage)});
  }
  const HytaleStart start{
      .context = context,
      .timings = timings,
      .settings = settings,
      .store = SignInStore{.folder = context.store_folder, .purpose = context.purpose, .spec = context.spec},
      .hosts = hytale_request_hosts(context.vendor_hosts),
      .stop = context.stop ? context.stop : std::make_shared<std::atomic<bool>>(false),
  };

  auto renewed = renew_kept_sign_in(start);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  std::string access;
  if (*renewed) {
    access = std::move(**renewed);
  } else {
    auto signed_in = device_sign_in(start);
    if (!signed_in) return std::unexpected(std::move(signed_in.error()));
    access = std::move(*signed_in);
  }

  auto profile = hosting_profile(start, access);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto session = open_game_session(start, access, *profile);
  if (!session) return std::unexpected(std::move(session.error()));

  PreparedExtension prepared;
  prepared.outputs = {
      {"sessionToken", session->session_token},
      {"identityToken", session->identity_token},
      {"ownerUuid", *profile},
  };
  prepared.watcher = std::make_unique<HytaleWatcher>(start.setting("sessionUrl"), session->session_token,
                                                     console_sign_in_of(settings));
  return prepared;
}

}  // namespace vantrel::game::extensions::hytale
