// korvane.node: the Discord Social SDK for Vantrel Desktop's JavaScript. One SDK client
// per process, the user's sign-in and tokens (kept in memory only), what the user is
// playing, join requests, and the client's status. Nothing waits: requests go to the SDK
// and their outcomes arrive through SDK callbacks that run inside runCallbacks, on the
// JavaScript thread, so the state below needs no lock. Every line the addon writes goes
// to standard output and is flushed at once.
#include <napi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "sdk_adapter.hpp"

namespace {

// The module's state, shared by every exported function and callback.
bool g_initialized = false;
std::string g_authPhase = "idle";
std::string g_authError;
std::string g_accessToken;
std::string g_refreshToken;
std::int64_t g_tokenExpiresAt = 0;
std::string g_pendingJoinSecret;
bool g_hasPendingJoin = false;
std::int32_t g_lastError = -1;
std::int32_t g_lastErrorDetail = -1;

constexpr std::int32_t kStatusReady = 3;
constexpr std::int32_t kBearerToken = 1;

void write_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string_view severity_name(std::int32_t severity) {
  switch (severity) {
    case 1: return "VERBOSE";
    case 2: return "INFO";
    case 3: return "WARNING";
    case 4: return "ERROR";
    default: return "?";
  }
}

Napi::Value must_init_first(const Napi::Env& env) {
  Napi::Error::New(env, "initClient() must be called first").ThrowAsJavaScriptException();
  return env.Null();
}

// ---- SDK callbacks ----

void OnLog(std::string_view message, std::int32_t severity) {
  // A message is text up to its first zero byte.
  const std::string_view text = message.substr(0, message.find('\0'));
  write_line("[discord-sdk][" + std::string(severity_name(severity)) + "] " + std::string(text));
}

void OnStatusChanged(std::int32_t status, std::int32_t error, std::int32_t error_detail) {
  g_lastError = error;
  g_lastErrorDetail = error_detail;
  if (status == kStatusReady) g_authPhase = "ready";
  write_line("[korvane] status=" + std::to_string(status) + " error=" + std::to_string(error) +
             " errorDetail=" + std::to_string(error_detail));
}

// A join secret lets whoever holds it join the user's game, and standard output ends up
// in the application's logs and error reports: it is handed to JavaScript only, through
// consumeActivityJoin, and never written out.
void OnActivityJoin(std::string_view secret) {
  g_pendingJoinSecret = std::string(secret);
  g_hasPendingJoin = true;
  write_line("[korvane] ActivityJoin secret=[redacted]");
}

void OnActivityJoinWithApplication(std::uint64_t /*application_id*/, std::string_view secret) {
  g_pendingJoinSecret = std::string(secret);
  g_hasPendingJoin = true;
  write_line("[korvane] ActivityJoinWithApplication secret=[redacted]");
}

void OnUpdateToken(const korvane::sdk::Result& result) {
  if (!result.successful()) {
    g_authPhase = "error";
    g_authError = "UpdateToken failed";
    return;
  }
  g_authPhase = "connecting";
  korvane::sdk::connect();
}

void OnGetToken(const korvane::sdk::Result& result, std::string_view access_token, std::string_view refresh_token,
                std::int32_t /*token_type*/, std::int32_t expires_in, std::string_view scopes) {
  if (!result.successful()) {
    g_authPhase = "error";
    g_authError = "GetToken failed";
    return;
  }
  write_line("[korvane] token granted scopes: " + std::string(scopes));
  g_accessToken = std::string(access_token);
  g_refreshToken = std::string(refresh_token);
  g_tokenExpiresAt = static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(expires_in);
  g_authPhase = "updating_token";
  korvane::sdk::update_token(kBearerToken, g_accessToken, OnUpdateToken);
}

void OnAuthorize(const korvane::sdk::Result& result, std::string_view code, std::string_view redirect_uri) {
  if (!result.successful()) {
    g_authPhase = "error";
    g_authError = "Authorize failed (user declined or browser flow failed)";
    return;
  }
  const std::string code_text(code);
  const std::string redirect(redirect_uri);
  const std::string verifier = korvane::sdk::verifier_text();
  g_authPhase = "exchanging";
  korvane::sdk::get_token(korvane::sdk::application_id(), code_text, verifier, redirect, OnGetToken);
}

void OnUpdateRichPresence(const korvane::sdk::Result& result) {
  if (result.successful()) {
    write_line("[korvane] UpdateRichPresence OK (backend accepted it)");
    return;
  }
  const std::string text = result.error_text();
  const std::int32_t code = result.error_code();
  write_line("[korvane] UpdateRichPresence FAILED code=" + std::to_string(code) + " msg=" + text);
}

// ---- Exported functions ----

Napi::Value InitClient(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    Napi::TypeError::New(env, "initClient(appId: string) expected").ThrowAsJavaScriptException();
    return env.Null();
  }
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  const std::uint64_t application_id = std::strtoull(text.c_str(), nullptr, 10);
  if (!g_initialized) {
    korvane::sdk::init_client();
    korvane::sdk::add_log_callback(OnLog, 1);  // every severity
    g_initialized = true;
  }
  korvane::sdk::set_application_id(application_id);
  korvane::sdk::set_status_changed_callback(OnStatusChanged);
  korvane::sdk::set_activity_join_callback(OnActivityJoin);
  korvane::sdk::set_activity_join_with_application_callback(OnActivityJoinWithApplication);
  return env.Undefined();
}

Napi::Value Authorize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized) return must_init_first(env);
  g_authPhase = "authorizing";
  g_authError.clear();
  korvane::sdk::authorize(" guilds.join", OnAuthorize);
  return env.Undefined();
}

Napi::Value GetStatus(const Napi::CallbackInfo& info) {
  const std::int32_t status = g_initialized ? korvane::sdk::status() : -1;
  return Napi::Number::New(info.Env(), status);
}

Napi::Value GetAuthStatus(const Napi::CallbackInfo& info) {
  Napi::Object status = Napi::Object::New(info.Env());
  status.Set("phase", g_authPhase);
  status.Set("error", g_authError);
  return status;
}

Napi::Value GetLastError(const Napi::CallbackInfo& info) {
  Napi::Object last = Napi::Object::New(info.Env());
  last.Set("error", Napi::Number::New(info.Env(), g_lastError));
  last.Set("errorDetail", Napi::Number::New(info.Env(), g_lastErrorDetail));
  return last;
}

Napi::Value RunCallbacks(const Napi::CallbackInfo& info) {
  korvane::sdk::run_callbacks();
  return info.Env().Undefined();
}

// The option `key` when it is there and holds a value of the kind asked for.
std::optional<std::string> string_option(const Napi::Object& options, const char* key) {
  if (!options.Has(key)) return std::nullopt;
  Napi::Value value = options.Get(key);
  if (value.IsEmpty() || !value.IsString()) return std::nullopt;
  return value.As<Napi::String>().Utf8Value();
}

std::optional<std::int32_t> int32_option(const Napi::Object& options, const char* key) {
  if (!options.Has(key)) return std::nullopt;
  Napi::Value value = options.Get(key);
  if (value.IsEmpty() || !value.IsNumber()) return std::nullopt;
  return value.As<Napi::Number>().Int32Value();
}

Napi::Value UpdateRichPresence(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized) return must_init_first(env);
  if (info.Length() < 1 || !info[0].IsObject()) {
    Napi::TypeError::New(env, "updateRichPresence(options: object) expected").ThrowAsJavaScriptException();
    return env.Null();
  }
  const Napi::Object options = info[0].As<Napi::Object>();
  const std::optional<std::string> details = string_option(options, "details");
  const std::optional<std::string> state = string_option(options, "state");
  const std::int32_t status_display_type = int32_option(options, "statusDisplayType").value_or(1);
  const std::optional<std::string> party_id = string_option(options, "partyId");
  const std::int32_t party_size = int32_option(options, "partySize").value_or(0);
  const std::int32_t party_max = int32_option(options, "partyMax").value_or(0);
  const std::optional<std::string> join_url = string_option(options, "joinUrl");
  const std::optional<std::string> join_secret = string_option(options, "joinSecret");
  if (env.IsExceptionPending()) return env.Null();

  korvane::sdk::Activity activity;
  activity.type = 0;
  activity.status_display_type = status_display_type;
  activity.supported_platforms = 1;
  activity.details = details;
  activity.state = state;
  if (party_id) {
    activity.party =
        korvane::sdk::Activity::Party{.id = *party_id, .current_size = party_size, .max_size = party_max, .privacy = 1};
  }
  if (join_url) activity.button = korvane::sdk::Activity::Button{.label = "Play", .url = *join_url};
  activity.join_secret = join_secret;
  korvane::sdk::update_rich_presence(activity, OnUpdateRichPresence);
  return env.Undefined();
}

Napi::Value ClearRichPresence(const Napi::CallbackInfo& info) {
  if (g_initialized) korvane::sdk::clear_rich_presence();
  return info.Env().Undefined();
}

Napi::Value ConsumeActivityJoin(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_hasPendingJoin) return env.Null();
  g_hasPendingJoin = false;
  return Napi::String::New(env, g_pendingJoinSecret);
}

Napi::Value RegisterLaunchCommand(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized || info.Length() < 1 || !info[0].IsString()) return Napi::Boolean::New(env, false);
  const std::string command = info[0].As<Napi::String>().Utf8Value();
  return Napi::Boolean::New(env, korvane::sdk::register_launch_command(korvane::sdk::application_id(), command));
}

Napi::Value Disconnect(const Napi::CallbackInfo& info) {
  if (g_initialized) korvane::sdk::disconnect();
  return info.Env().Undefined();
}

Napi::Value Connect(const Napi::CallbackInfo& info) {
  if (g_initialized) {
    g_authPhase = "connecting";
    korvane::sdk::connect();
  }
  return info.Env().Undefined();
}

Napi::Value RestoreToken(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized || info.Length() < 1 || !info[0].IsString()) return env.Undefined();
  g_accessToken = info[0].As<Napi::String>().Utf8Value();
  if (info.Length() >= 2 && info[1].IsString()) g_refreshToken = info[1].As<Napi::String>().Utf8Value();
  if (info.Length() >= 3 && info[2].IsNumber()) {
    // Truncated toward zero; a value with no 64-bit integer part (not finite, or out of
    // range) leaves the expiry as it was.
    const double expires_at = std::trunc(info[2].As<Napi::Number>().DoubleValue());
    if (std::isfinite(expires_at) && expires_at >= -9223372036854775808.0 && expires_at < 9223372036854775808.0) {
      g_tokenExpiresAt = static_cast<std::int64_t>(expires_at);
    }
  }
  g_authPhase = "updating_token";
  korvane::sdk::update_token(kBearerToken, g_accessToken, OnUpdateToken);
  return env.Undefined();
}

Napi::Value RefreshToken(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized || info.Length() < 1 || !info[0].IsString()) return env.Undefined();
  const std::string refresh = info[0].As<Napi::String>().Utf8Value();
  const std::uint64_t application_id = korvane::sdk::application_id();
  g_authPhase = "refreshing";
  g_authError.clear();
  korvane::sdk::refresh_token(application_id, refresh, OnGetToken);
  return env.Undefined();
}

Napi::Value GetTokens(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (g_accessToken.empty()) return env.Null();
  Napi::Object tokens = Napi::Object::New(env);
  tokens.Set("accessToken", g_accessToken);
  tokens.Set("refreshToken", g_refreshToken);
  tokens.Set("expiresAt", Napi::Number::New(env, static_cast<double>(g_tokenExpiresAt)));
  return tokens;
}

Napi::Value GetCurrentUser(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!g_initialized) return env.Null();
  const std::optional<std::uint64_t> id = korvane::sdk::current_user_id();
  if (!id) return env.Null();
  Napi::Object user = Napi::Object::New(env);
  user.Set("id", std::to_string(*id));
  return user;
}

struct Export {
  const char* name;
  Napi::Function (*make)(napi_env env);
};

template <Napi::Function::Callback callback>
Napi::Function unnamed(napi_env env) {
  return Napi::Function::New<callback>(env);
}

// In the order the module defines them.
constexpr Export kExports[] = {
    {"initClient", unnamed<InitClient>},
    {"authorize", unnamed<Authorize>},
    {"getStatus", unnamed<GetStatus>},
    {"getAuthStatus", unnamed<GetAuthStatus>},
    {"getLastError", unnamed<GetLastError>},
    {"runCallbacks", unnamed<RunCallbacks>},
    {"updateRichPresence", unnamed<UpdateRichPresence>},
    {"clearRichPresence", unnamed<ClearRichPresence>},
    {"consumeActivityJoin", unnamed<ConsumeActivityJoin>},
    {"registerLaunchCommand", unnamed<RegisterLaunchCommand>},
    {"disconnect", unnamed<Disconnect>},
    {"connect", unnamed<Connect>},
    {"restoreToken", unnamed<RestoreToken>},
    {"refreshToken", unnamed<RefreshToken>},
    {"getTokens", unnamed<GetTokens>},
    {"getCurrentUser", unnamed<GetCurrentUser>},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  Napi::Object module(env, exports);
  for (const Export& entry : kExports) {
    Napi::Function function = entry.make(env);
    if (!function.IsEmpty()) (void)module.Set(entry.name, function);
  }
  return exports;
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) { return 8; }
