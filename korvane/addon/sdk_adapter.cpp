#include "sdk_adapter.hpp"

#include "discord_partner_sdk.h"

namespace korvane::sdk {

namespace {

Discord_Client g_client{};
Discord_AuthorizationCodeVerifier g_verifier{};

// The handlers behind the callbacks installed with the SDK. The SDK runs every callback
// inside Discord_RunCallbacks on the JavaScript thread, so these need no lock.
LogHandler log_handler = nullptr;
StatusHandler status_handler = nullptr;
JoinHandler join_handler = nullptr;
JoinWithApplicationHandler join_with_application_handler = nullptr;

// SDK texts are {pointer, size}: never read as C strings.
std::string_view view(Discord_String text) {
  return text.ptr == nullptr ? std::string_view()
                             : std::string_view(reinterpret_cast<const char*>(text.ptr), text.size);
}

// A text lent to the SDK for the length of one call.
Discord_String lend(std::string_view text) {
  return Discord_String{reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data())), text.size()};
}

void on_log(Discord_String message, Discord_LoggingSeverity severity, void* /*user_data*/) {
  if (log_handler != nullptr) log_handler(view(message), severity);
}

void on_status_changed(Discord_Client_Status status, Discord_Client_Error error, int32_t error_detail,
                       void* /*user_data*/) {
  if (status_handler != nullptr) status_handler(status, error, error_detail);
}

void on_activity_join(Discord_String secret, void* /*user_data*/) {
  if (join_handler != nullptr) join_handler(view(secret));
}

void on_activity_join_with_application(uint64_t application_id, Discord_String secret, void* /*user_data*/) {
  if (join_with_application_handler != nullptr) join_with_application_handler(application_id, view(secret));
}

// The handlers of the request callbacks. Each kind of request always reports to the same
// handler, so the callbacks are installed without user data.
AuthorizeHandler authorize_handler = nullptr;
TokenHandler token_handler = nullptr;
ResultHandler update_token_handler = nullptr;
ResultHandler presence_handler = nullptr;

void on_authorize(Discord_ClientResult* result, Discord_String code, Discord_String redirect_uri, void* /*user_data*/) {
  if (authorize_handler != nullptr) authorize_handler(Result(result), view(code), view(redirect_uri));
}

void on_token(Discord_ClientResult* result, Discord_String access_token, Discord_String refresh_token,
              Discord_AuthorizationTokenType token_type, int32_t expires_in, Discord_String scopes,
              void* /*user_data*/) {
  if (token_handler != nullptr) {
    token_handler(Result(result), view(access_token), view(refresh_token), token_type, expires_in, view(scopes));
  }
}

void on_update_token(Discord_ClientResult* result, void* /*user_data*/) {
  if (update_token_handler != nullptr) update_token_handler(Result(result));
}

void on_update_rich_presence(Discord_ClientResult* result, void* /*user_data*/) {
  if (presence_handler != nullptr) presence_handler(Result(result));
}

}  // namespace

bool Result::successful() const { return Discord_ClientResult_Successful(static_cast<Discord_ClientResult*>(handle_)); }

std::string Result::error_text() const {
  Discord_String text{};
  Discord_ClientResult_Error(static_cast<Discord_ClientResult*>(handle_), &text);
  return std::string(view(text));
}

std::int32_t Result::error_code() const {
  return Discord_ClientResult_ErrorCode(static_cast<Discord_ClientResult*>(handle_));
}

void run_callbacks() { Discord_RunCallbacks(); }

void init_client() { Discord_Client_Init(&g_client); }

void add_log_callback(LogHandler handler, std::int32_t min_severity) {
  log_handler = handler;
  Discord_Client_AddLogCallback(&g_client, on_log, nullptr, nullptr, min_severity);
}

void set_application_id(std::uint64_t application_id) { Discord_Client_SetApplicationId(&g_client, application_id); }

std::uint64_t application_id() { return Discord_Client_GetApplicationId(&g_client); }

void set_status_changed_callback(StatusHandler handler) {
  status_handler = handler;
  Discord_Client_SetStatusChangedCallback(&g_client, on_status_changed, nullptr, nullptr);
}

void set_activity_join_callback(JoinHandler handler) {
  join_handler = handler;
  Discord_Client_SetActivityJoinCallback(&g_client, on_activity_join, nullptr, nullptr);
}

void set_activity_join_with_application_callback(JoinWithApplicationHandler handler) {
  join_with_application_handler = handler;
  Discord_Client_SetActivityJoinWithApplicationCallback(&g_client, on_activity_join_with_application, nullptr, nullptr);
}

std::int32_t status() { return Discord_Client_GetStatus(&g_client); }

void connect() { Discord_Client_Connect(&g_client); }

void disconnect() { Discord_Client_Disconnect(&g_client); }

std::optional<std::uint64_t> current_user_id() {
  Discord_UserHandle user{};
  if (!Discord_Client_GetCurrentUserV2(&g_client, &user)) return std::nullopt;
  const std::uint64_t id = Discord_UserHandle_Id(&user);
  Discord_UserHandle_Drop(&user);
  return id;
}

void authorize(std::string_view extra_scopes, AuthorizeHandler handler) {
  // The verifier replaced here is not released: nothing says the SDK is done with it.
  Discord_Client_CreateAuthorizationCodeVerifier(&g_client, &g_verifier);
  Discord_AuthorizationCodeChallenge challenge{};
  Discord_AuthorizationCodeChallenge_Init(&challenge);
  Discord_AuthorizationCodeVerifier_Challenge(&g_verifier, &challenge);
  Discord_String defaults{};
  Discord_Client_GetDefaultPresenceScopes(&defaults);
  const std::string scopes = std::string(view(defaults)) + std::string(extra_scopes);
  Discord_AuthorizationArgs args{};
  Discord_AuthorizationArgs_Init(&args);
  Discord_AuthorizationArgs_SetClientId(&args, Discord_Client_GetApplicationId(&g_client));
  Discord_AuthorizationArgs_SetScopes(&args, lend(scopes));
  Discord_AuthorizationArgs_SetCodeChallenge(&args, &challenge);
  authorize_handler = handler;
  Discord_Client_Authorize(&g_client, &args, on_authorize, nullptr, nullptr);
  Discord_AuthorizationArgs_Drop(&args);
  Discord_AuthorizationCodeChallenge_Drop(&challenge);
}

std::string verifier_text() {
  Discord_String text{};
  Discord_AuthorizationCodeVerifier_Verifier(&g_verifier, &text);
  return std::string(view(text));
}

void get_token(std::uint64_t application_id, std::string_view code, std::string_view code_verifier,
               std::string_view redirect_uri, TokenHandler handler) {
  token_handler = handler;
  Discord_Client_GetToken(&g_client, application_id, lend(code), lend(code_verifier), lend(redirect_uri), on_token,
                          nullptr, nullptr);
}

void refresh_token(std::uint64_t application_id, std::string_view refresh_token, TokenHandler handler) {
  token_handler = handler;
  Discord_Client_RefreshToken(&g_client, application_id, lend(refresh_token), on_token, nullptr, nullptr);
}

void update_token(std::int32_t token_type, std::string_view token, ResultHandler handler) {
  update_token_handler = handler;
  Discord_Client_UpdateToken(&g_client, token_type, lend(token), on_update_token, nullptr, nullptr);
}

void update_rich_presence(const Activity& activity, ResultHandler handler) {
  Discord_Activity made{};
  Discord_Activity_Init(&made);
  Discord_Activity_SetType(&made, activity.type);
  Discord_StatusDisplayTypes display = activity.status_display_type;
  Discord_Activity_SetStatusDisplayType(&made, &display);
  Discord_Activity_SetSupportedPlatforms(&made, activity.supported_platforms);
  if (activity.details) {
    Discord_String details = lend(*activity.details);
    Discord_Activity_SetDetails(&made, &details);
  }
  if (activity.state) {
    Discord_String state = lend(*activity.state);
    Discord_Activity_SetState(&made, &state);
  }
  Discord_ActivityParty party{};
  if (activity.party) {
    Discord_ActivityParty_Init(&party);
    Discord_ActivityParty_SetId(&party, lend(activity.party->id));
    Discord_ActivityParty_SetCurrentSize(&party, activity.party->current_size);
    Discord_ActivityParty_SetMaxSize(&party, activity.party->max_size);
    Discord_ActivityParty_SetPrivacy(&party, activity.party->privacy);
    Discord_Activity_SetParty(&made, &party);
  }
  Discord_ActivityButton button{};
  if (activity.button) {
    Discord_ActivityButton_Init(&button);
    Discord_ActivityButton_SetLabel(&button, lend(activity.button->label));
    Discord_ActivityButton_SetUrl(&button, lend(activity.button->url));
    Discord_Activity_AddButton(&made, &button);
  }
  Discord_ActivitySecrets secrets{};
  if (activity.join_secret) {
    Discord_ActivitySecrets_Init(&secrets);
    Discord_ActivitySecrets_SetJoin(&secrets, lend(*activity.join_secret));
    Discord_Activity_SetSecrets(&made, &secrets);
  }
  presence_handler = handler;
  Discord_Client_UpdateRichPresence(&g_client, &made, on_update_rich_presence, nullptr, nullptr);
  if (activity.join_secret) Discord_ActivitySecrets_Drop(&secrets);
  if (activity.button) Discord_ActivityButton_Drop(&button);
  if (activity.party) Discord_ActivityParty_Drop(&party);
  Discord_Activity_Drop(&made);
}

void clear_rich_presence() { Discord_Client_ClearRichPresence(&g_client); }

bool register_launch_command(std::uint64_t application_id, std::string_view command) {
  return Discord_Client_RegisterLaunchCommand(&g_client, application_id, lend(command));
}

}  // namespace korvane::sdk
