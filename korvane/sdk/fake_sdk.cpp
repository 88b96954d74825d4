// This project's stand-in for the Discord Social SDK library, written from what korvane
// relies on. It behaves as korvane expects the real one to: every callback is queued and
// delivered only inside Discord_RunCallbacks, on the caller's thread, and a callback that
// a delivered callback causes waits for the next Discord_RunCallbacks (as a network
// answer would). Outcomes come from the test's script (fake_sdk_control.h) and every
// call is logged with its arguments. Texts it hands out are not NUL-terminated: the bytes
// after them spell a marker, so a caller that prints one as a C string shows it.
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discord_partner_sdk.h"
#include "fake_sdk_control.h"

namespace {

constexpr std::string_view kUnterminated = "<text read past its size>";

struct Callback {
  void* function = nullptr;  // the typed callback, cast back where it is called
  Discord_FreeFn free_user_data = nullptr;
  void* user_data = nullptr;
};

struct LogSubscription {
  Discord_Client_LogCallback function = nullptr;
  void* user_data = nullptr;
  Discord_LoggingSeverity min_severity = 0;
};

struct FakeClient {
  std::uint64_t application_id = 0;
  Discord_Client_Status status = 0;
  Callback status_changed;
  Callback activity_join;
  Callback activity_join_with_application;
  std::vector<LogSubscription> logs;
};

struct FakeResult {
  bool successful = true;
  std::int32_t error_code = 0;
  std::string error_text;
};

struct FakeActivity {
  std::optional<Discord_ActivityTypes> type;
  std::optional<Discord_StatusDisplayTypes> status_display_type;
  std::optional<Discord_ActivityGamePlatforms> platforms;
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<std::string> party;    // as logged
  std::vector<std::string> buttons;    // as logged
  std::optional<std::string> secrets;  // as logged
};

struct FakeParty {
  std::optional<std::string> id;
  std::optional<std::int32_t> current_size;
  std::optional<std::int32_t> max_size;
  std::optional<Discord_ActivityPartyPrivacy> privacy;
};

struct FakeButton {
  std::optional<std::string> label;
  std::optional<std::string> url;
};

struct FakeSecrets {
  std::optional<std::string> join;
};

// What the test has scripted.
struct Script {
  bool authorize_ok = true;
  std::string code = "code-1";
  std::string redirect_uri = "http://127.0.0.1/callback";
  bool token_ok = true;
  std::string access_token = "access-1";
  std::string refresh_token = "refresh-1";
  Discord_AuthorizationTokenType token_type = 1;
  std::int32_t expires_in = 3600;
  std::string scopes = "openid sdk.social_layer_presence";
  bool update_token_ok = true;
  bool presence_ok = true;
  std::int32_t presence_code = 0;
  std::string presence_text;
  bool has_user = false;
  std::uint64_t user_id = 0;
  std::string default_scopes = "openid sdk.social_layer_presence";
  bool launch_command_result = true;
};

struct FakeSdk {
  Script script;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> queued;
  bool hold_answers = false;
  std::vector<std::function<void()>> held;  // answers waiting while held
  std::deque<std::string> texts;            // everything handed out lives as long as the process
  std::deque<FakeResult> results;
  FakeClient* client = nullptr;
  int verifiers = 0;
};

FakeSdk& sdk() {
  static FakeSdk instance;
  return instance;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string_view view(Discord_String text) { return {reinterpret_cast<const char*>(text.ptr), text.size}; }

void record(std::string line) { sdk().calls.push_back(std::move(line)); }

Discord_String hand_out(std::string_view text) {
  std::string& stored = sdk().texts.emplace_back(std::string(text) + std::string(kUnterminated));
  return Discord_String{reinterpret_cast<std::uint8_t*>(stored.data()), text.size()};
}

Discord_ClientResult* new_result(bool successful, std::int32_t code = 0, std::string text = {}) {
  FakeResult& result = sdk().results.emplace_back(FakeResult{successful, code, std::move(text)});
  // The result handle is one word that leads to the result; it lives with the process.
  static std::deque<Discord_ClientResult> handles;
  return &handles.emplace_back(Discord_ClientResult{&result});
}

FakeResult& result_of(Discord_ClientResult* self) { return *static_cast<FakeResult*>(self->opaque); }

template <class T>
T* object_of(void* opaque) {
  return static_cast<T*>(opaque);
}

void set_callback(Callback& slot, void* function, Discord_FreeFn free_user_data, void* user_data) {
  if (slot.free_user_data != nullptr) slot.free_user_data(slot.user_data);
  slot = Callback{function, free_user_data, user_data};
}

// An event of the SDK's own (a status change, a join request, a log message).
void queue(std::function<void()> deliver) { sdk().queued.push_back(std::move(deliver)); }

// The answer to a request.
void answer(std::function<void()> deliver) {
  (sdk().hold_answers ? sdk().held : sdk().queued).push_back(std::move(deliver));
}

std::string number(std::int64_t value) { return std::to_string(value); }

}  // namespace

extern "C" {

void Discord_RunCallbacks(void) {
  record("Discord_RunCallbacks");
  std::vector<std::function<void()>> due;
  due.swap(sdk().queued);
  for (auto& deliver : due) deliver();
}

void Discord_Client_Init(Discord_Client* self) {
  record("Discord_Client_Init");
  self->opaque = new FakeClient();
  sdk().client = object_of<FakeClient>(self->opaque);
}

void Discord_Client_AddLogCallback(Discord_Client* self, Discord_Client_LogCallback callback,
                                   Discord_FreeFn callbackUserDataFree, void* callbackUserData,
                                   Discord_LoggingSeverity minSeverity) {
  record("Discord_Client_AddLogCallback minSeverity=" + number(minSeverity) +
         (callbackUserData == nullptr ? " userData=null" : " userData=set") +
         (callbackUserDataFree == nullptr ? " free=null" : " free=set"));
  object_of<FakeClient>(self->opaque)->logs.push_back(LogSubscription{callback, callbackUserData, minSeverity});
}

void Discord_Client_SetApplicationId(Discord_Client* self, uint64_t applicationId) {
  record("Discord_Client_SetApplicationId applicationId=" + std::to_string(applicationId));
  object_of<FakeClient>(self->opaque)->application_id = applicationId;
}

uint64_t Discord_Client_GetApplicationId(Discord_Client* self) {
  record("Discord_Client_GetApplicationId");
  return object_of<FakeClient>(self->opaque)->application_id;
}

void Discord_Client_SetStatusChangedCallback(Discord_Client* self, Discord_Client_OnStatusChanged callback,
                                             Discord_FreeFn callbackUserDataFree, void* callbackUserData) {
  record(std::string("Discord_Client_SetStatusChangedCallback") +
         (callbackUserData == nullptr ? " userData=null" : " userData=set"));
  set_callback(object_of<FakeClient>(self->opaque)->status_changed, reinterpret_cast<void*>(callback),
               callbackUserDataFree, callbackUserData);
}

void Discord_Client_SetActivityJoinCallback(Discord_Client* self, Discord_Client_ActivityJoinCallback callback,
                                            Discord_FreeFn callbackUserDataFree, void* callbackUserData) {
  record(std::string("Discord_Client_SetActivityJoinCallback") +
         (callbackUserData == nullptr ? " userData=null" : " userData=set"));
  set_callback(object_of<FakeClient>(self->opaque)->activity_join, reinterpret_cast<void*>(callback),
               callbackUserDataFree, callbackUserData);
}

void Discord_Client_SetActivityJoinWithApplicationCallback(Discord_Client* self,
                                                           Discord_Client_ActivityJoinWithApplicationCallback callback,
                                                           Discord_FreeFn callbackUserDataFree,
                                                           void* callbackUserData) {
  record(std::string("Discord_Client_SetActivityJoinWithApplicationCallback") +
         (callbackUserData == nullptr ? " userData=null" : " userData=set"));
  set_callback(object_of<FakeClient>(self->opaque)->activity_join_with_application, reinterpret_cast<void*>(callback),
               callbackUserDataFree, callbackUserData);
}

Discord_Client_Status Discord_Client_GetStatus(Discord_Client* self) {
  record("Discord_Client_GetStatus");
  return object_of<FakeClient>(self->opaque)->status;
}

void Discord_Client_Connect(Discord_Client* /*self*/) { record("Discord_Client_Connect"); }

void Discord_Client_Disconnect(Discord_Client* /*self*/) { record("Discord_Client_Disconnect"); }

bool Discord_Client_GetCurrentUserV2(Discord_Client* /*self*/, Discord_UserHandle* returnValue) {
  record("Discord_Client_GetCurrentUserV2");
  if (!sdk().script.has_user) return false;
  returnValue->opaque = new std::uint64_t(sdk().script.user_id);
  return true;
}

uint64_t Discord_UserHandle_Id(Discord_UserHandle* self) {
  record("Discord_UserHandle_Id");
  return *object_of<std::uint64_t>(self->opaque);
}

void Discord_UserHandle_Drop(Discord_UserHandle* self) {
  record("Discord_UserHandle_Drop");
  delete object_of<std::uint64_t>(self->opaque);
  self->opaque = nullptr;
}

bool Discord_ClientResult_Successful(Discord_ClientResult* self) {
  record("Discord_ClientResult_Successful");
  return result_of(self).successful;
}

void Discord_ClientResult_Error(Discord_ClientResult* self, Discord_String* returnValue) {
  record("Discord_ClientResult_Error");
  *returnValue = hand_out(result_of(self).error_text);
}

int32_t Discord_ClientResult_ErrorCode(Discord_ClientResult* self) {
  record("Discord_ClientResult_ErrorCode");
  return result_of(self).error_code;
}

void Discord_Client_CreateAuthorizationCodeVerifier(Discord_Client* /*self*/,
                                                    Discord_AuthorizationCodeVerifier* returnValue) {
  const int verifier = ++sdk().verifiers;
  record("Discord_Client_CreateAuthorizationCodeVerifier verifier=" + quoted("verifier-" + number(verifier)));
  returnValue->opaque = new int(verifier);
}

void Discord_AuthorizationCodeVerifier_Challenge(Discord_AuthorizationCodeVerifier* self,
                                                 Discord_AuthorizationCodeChallenge* returnValue) {
  const int verifier = *object_of<int>(self->opaque);
  record("Discord_AuthorizationCodeVerifier_Challenge verifier=" + quoted("verifier-" + number(verifier)));
  delete object_of<std::string>(returnValue->opaque);
  returnValue->opaque = new std::string("challenge-" + number(verifier));
}

void Discord_AuthorizationCodeVerifier_Verifier(Discord_AuthorizationCodeVerifier* self, Discord_String* returnValue) {
  const std::string text = "verifier-" + number(*object_of<int>(self->opaque));
  record("Discord_AuthorizationCodeVerifier_Verifier verifier=" + quoted(text));
  *returnValue = hand_out(text);
}

void Discord_AuthorizationCodeChallenge_Init(Discord_AuthorizationCodeChallenge* self) {
  record("Discord_AuthorizationCodeChallenge_Init");
  self->opaque = new std::string();
}

void Discord_AuthorizationCodeChallenge_Drop(Discord_AuthorizationCodeChallenge* self) {
  record("Discord_AuthorizationCodeChallenge_Drop");
  delete object_of<std::string>(self->opaque);
  self->opaque = nullptr;
}

void Discord_Client_GetDefaultPresenceScopes(Discord_String* returnValue) {
  record("Discord_Client_GetDefaultPresenceScopes");
  *returnValue = hand_out(sdk().script.default_scopes);
}

namespace {
struct FakeAuthorizationArgs {
  std::optional<std::uint64_t> client_id;
  std::optional<std::string> scopes;
  std::optional<std::string> challenge;
};
}  // namespace

void Discord_AuthorizationArgs_Init(Discord_AuthorizationArgs* self) {
  record("Discord_AuthorizationArgs_Init");
  self->opaque = new FakeAuthorizationArgs();
}

void Discord_AuthorizationArgs_Drop(Discord_AuthorizationArgs* self) {
  record("Discord_AuthorizationArgs_Drop");
  delete object_of<FakeAuthorizationArgs>(self->opaque);
  self->opaque = nullptr;
}

void Discord_AuthorizationArgs_SetClientId(Discord_AuthorizationArgs* self, uint64_t value) {
  record("Discord_AuthorizationArgs_SetClientId value=" + std::to_string(value));
  object_of<FakeAuthorizationArgs>(self->opaque)->client_id = value;
}

void Discord_AuthorizationArgs_SetScopes(Discord_AuthorizationArgs* self, Discord_String value) {
  record("Discord_AuthorizationArgs_SetScopes value=" + quoted(view(value)));
  object_of<FakeAuthorizationArgs>(self->opaque)->scopes = std::string(view(value));
}

void Discord_AuthorizationArgs_SetCodeChallenge(Discord_AuthorizationArgs* self,
                                                Discord_AuthorizationCodeChallenge* value) {
  const std::string& challenge = *object_of<std::string>(value->opaque);
  record("Discord_AuthorizationArgs_SetCodeChallenge challenge=" + quoted(challenge));
  object_of<FakeAuthorizationArgs>(self->opaque)->challenge = challenge;
}

void Discord_Client_Authorize(Discord_Client* /*self*/, Discord_AuthorizationArgs* args,
                              Discord_Client_AuthorizationCallback callback, Discord_FreeFn /*callbackUserDataFree*/,
                              void* callbackUserData) {
  const auto& a = *object_of<FakeAuthorizationArgs>(args->opaque);
  record("Discord_Client_Authorize clientId=" + (a.client_id ? std::to_string(*a.client_id) : "unset") + " scopes=" +
         (a.scopes ? quoted(*a.scopes) : "unset") + " codeChallenge=" + (a.challenge ? quoted(*a.challenge) : "unset"));
  const Script script = sdk().script;
  answer([=] {
    callback(new_result(script.authorize_ok), hand_out(script.authorize_ok ? script.code : ""),
             hand_out(script.authorize_ok ? script.redirect_uri : ""), callbackUserData);
  });
}

namespace {
void queue_token_answer(Discord_Client_TokenExchangeCallback callback, void* user_data) {
  const Script script = sdk().script;
  answer([=] {
    callback(new_result(script.token_ok), hand_out(script.token_ok ? script.access_token : ""),
             hand_out(script.token_ok ? script.refresh_token : ""), script.token_type, script.expires_in,
             hand_out(script.token_ok ? script.scopes : ""), user_data);
  });
}
}  // namespace

void Discord_Client_GetToken(Discord_Client* /*self*/, uint64_t applicationId, Discord_String code,
                             Discord_String codeVerifier, Discord_String redirectUri,
                             Discord_Client_TokenExchangeCallback callback, Discord_FreeFn /*callbackUserDataFree*/,
                             void* callbackUserData) {
  record("Discord_Client_GetToken applicationId=" + std::to_string(applicationId) + " code=" + quoted(view(code)) +
         " codeVerifier=" + quoted(view(codeVerifier)) + " redirectUri=" + quoted(view(redirectUri)));
  queue_token_answer(callback, callbackUserData);
}

void Discord_Client_RefreshToken(Discord_Client* /*self*/, uint64_t applicationId, Discord_String refreshToken,
                                 Discord_Client_TokenExchangeCallback callback, Discord_FreeFn /*callbackUserDataFree*/,
                                 void* callbackUserData) {
  record("Discord_Client_RefreshToken applicationId=" + std::to_string(applicationId) +
         " refreshToken=" + quoted(view(refreshToken)));
  queue_token_answer(callback, callbackUserData);
}

void Discord_Client_UpdateToken(Discord_Client* /*self*/, Discord_AuthorizationTokenType tokenType,
                                Discord_String token, Discord_Client_UpdateTokenCallback callback,
                                Discord_FreeFn /*callbackUserDataFree*/, void* callbackUserData) {
  record("Discord_Client_UpdateToken tokenType=" + number(tokenType) + " token=" + quoted(view(token)));
  const bool ok = sdk().script.update_token_ok;
  answer([=] { callback(new_result(ok), callbackUserData); });
}

void Discord_Activity_Init(Discord_Activity* self) {
  record("Discord_Activity_Init");
  self->opaque = new FakeActivity();
}

void Discord_Activity_Drop(Discord_Activity* self) {
  record("Discord_Activity_Drop");
  delete object_of<FakeActivity>(self->opaque);
  self->opaque = nullptr;
}

void Discord_Activity_SetType(Discord_Activity* self, Discord_ActivityTypes value) {
  record("Discord_Activity_SetType value=" + number(value));
  object_of<FakeActivity>(self->opaque)->type = value;
}

void Discord_Activity_SetStatusDisplayType(Discord_Activity* self, Discord_StatusDisplayTypes* value) {
  record("Discord_Activity_SetStatusDisplayType value=" + (value != nullptr ? number(*value) : "null"));
  if (value != nullptr) object_of<FakeActivity>(self->opaque)->status_display_type = *value;
}

void Discord_Activity_SetSupportedPlatforms(Discord_Activity* self, Discord_ActivityGamePlatforms value) {
  record("Discord_Activity_SetSupportedPlatforms value=" + number(value));
  object_of<FakeActivity>(self->opaque)->platforms = value;
}

void Discord_Activity_SetDetails(Discord_Activity* self, Discord_String* value) {
  record("Discord_Activity_SetDetails value=" + (value != nullptr ? quoted(view(*value)) : "null"));
  if (value != nullptr) object_of<FakeActivity>(self->opaque)->details = std::string(view(*value));
}

void Discord_Activity_SetState(Discord_Activity* self, Discord_String* value) {
  record("Discord_Activity_SetState value=" + (value != nullptr ? quoted(view(*value)) : "null"));
  if (value != nullptr) object_of<FakeActivity>(self->opaque)->state = std::string(view(*value));
}

void Discord_ActivityParty_Init(Discord_ActivityParty* self) {
  record("Discord_ActivityParty_Init");
  self->opaque = new FakeParty();
}

void Discord_ActivityParty_Drop(Discord_ActivityParty* self) {
  record("Discord_ActivityParty_Drop");
  delete object_of<FakeParty>(self->opaque);
  self->opaque = nullptr;
}

void Discord_ActivityParty_SetId(Discord_ActivityParty* self, Discord_String value) {
  record("Discord_ActivityParty_SetId value=" + quoted(view(value)));
  object_of<FakeParty>(self->opaque)->id = std::string(view(value));
}

void Discord_ActivityParty_SetCurrentSize(Discord_ActivityParty* self, int32_t value) {
  record("Discord_ActivityParty_SetCurrentSize value=" + number(value));
  object_of<FakeParty>(self->opaque)->current_size = value;
}

void Discord_ActivityParty_SetMaxSize(Discord_ActivityParty* self, int32_t value) {
  record("Discord_ActivityParty_SetMaxSize value=" + number(value));
  object_of<FakeParty>(self->opaque)->max_size = value;
}

void Discord_ActivityParty_SetPrivacy(Discord_ActivityParty* self, Discord_ActivityPartyPrivacy value) {
  record("Discord_ActivityParty_SetPrivacy value=" + number(value));
  object_of<FakeParty>(self->opaque)->privacy = value;
}

void Discord_Activity_SetParty(Discord_Activity* self, Discord_ActivityParty* value) {
  record("Discord_Activity_SetParty");
  const FakeParty& party = *object_of<FakeParty>(value->opaque);
  std::string text = "{";
  if (party.id) text += "id=" + quoted(*party.id);
  if (party.current_size) text += ",currentSize=" + number(*party.current_size);
  if (party.max_size) text += ",maxSize=" + number(*party.max_size);
  if (party.privacy) text += ",privacy=" + number(*party.privacy);
  object_of<FakeActivity>(self->opaque)->party = text + "}";
}

void Discord_ActivityButton_Init(Discord_ActivityButton* self) {
  record("Discord_ActivityButton_Init");
  self->opaque = new FakeButton();
}

void Discord_ActivityButton_Drop(Discord_ActivityButton* self) {
  record("Discord_ActivityButton_Drop");
  delete object_of<FakeButton>(self->opaque);
  self->opaque = nullptr;
}

void Discord_ActivityButton_SetLabel(Discord_ActivityButton* self, Discord_String value) {
  record("Discord_ActivityButton_SetLabel value=" + quoted(view(value)));
  object_of<FakeButton>(self->opaque)->label = std::string(view(value));
}

void Discord_ActivityButton_SetUrl(Discord_ActivityButton* self, Discord_String value) {
  record("Discord_ActivityButton_SetUrl value=" + quoted(view(value)));
  object_of<FakeButton>(self->opaque)->url = std::string(view(value));
}

void Discord_Activity_AddButton(Discord_Activity* self, Discord_ActivityButton* value) {
  record("Discord_Activity_AddButton");
  const FakeButton& button = *object_of<FakeButton>(value->opaque);
  object_of<FakeActivity>(self->opaque)
      ->buttons.push_back("{label=" + (button.label ? quoted(*button.label) : "unset") +
                          ",url=" + (button.url ? quoted(*button.url) : "unset") + "}");
}

void Discord_ActivitySecrets_Init(Discord_ActivitySecrets* self) {
  record("Discord_ActivitySecrets_Init");
  self->opaque = new FakeSecrets();
}

void Discord_ActivitySecrets_Drop(Discord_ActivitySecrets* self) {
  record("Discord_ActivitySecrets_Drop");
  delete object_of<FakeSecrets>(self->opaque);
  self->opaque = nullptr;
}

void Discord_ActivitySecrets_SetJoin(Discord_ActivitySecrets* self, Discord_String value) {
  record("Discord_ActivitySecrets_SetJoin value=" + quoted(view(value)));
  object_of<FakeSecrets>(self->opaque)->join = std::string(view(value));
}

void Discord_Activity_SetSecrets(Discord_Activity* self, Discord_ActivitySecrets* value) {
  record("Discord_Activity_SetSecrets");
  const FakeSecrets& secrets = *object_of<FakeSecrets>(value->opaque);
  object_of<FakeActivity>(self->opaque)->secrets = "{join=" + (secrets.join ? quoted(*secrets.join) : "unset") + "}";
}

void Discord_Client_UpdateRichPresence(Discord_Client* /*self*/, Discord_Activity* activity,
                                       Discord_Client_UpdateRichPresenceCallback callback,
                                       Discord_FreeFn /*callbackUserDataFree*/, void* callbackUserData) {
  const FakeActivity& a = *object_of<FakeActivity>(activity->opaque);
  std::vector<std::string> fields;
  if (a.type) fields.push_back("type=" + number(*a.type));
  if (a.status_display_type) fields.push_back("statusDisplayType=" + number(*a.status_display_type));
  if (a.platforms) fields.push_back("platforms=" + number(*a.platforms));
  if (a.details) fields.push_back("details=" + quoted(*a.details));
  if (a.state) fields.push_back("state=" + quoted(*a.state));
  if (a.party) fields.push_back("party=" + *a.party);
  if (!a.buttons.empty()) {
    std::string buttons = "buttons=[";
    for (std::size_t i = 0; i < a.buttons.size(); ++i) buttons += (i ? "," : "") + a.buttons[i];
    fields.push_back(buttons + "]");
  }
  if (a.secrets) fields.push_back("secrets=" + *a.secrets);
  std::string line = "Discord_Client_UpdateRichPresence activity={";
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
  record(line + "}");
  const Script script = sdk().script;
  answer(
      [=] { callback(new_result(script.presence_ok, script.presence_code, script.presence_text), callbackUserData); });
}

void Discord_Client_ClearRichPresence(Discord_Client* /*self*/) { record("Discord_Client_ClearRichPresence"); }

bool Discord_Client_RegisterLaunchCommand(Discord_Client* /*self*/, uint64_t applicationId, Discord_String command) {
  record("Discord_Client_RegisterLaunchCommand applicationId=" + std::to_string(applicationId) +
         " command=" + quoted(view(command)));
  return sdk().script.launch_command_result;
}

// ---- The test's controls ----

void FakeSdk_SetAuthorizeOutcome(bool ok, const char* code, const char* redirectUri) {
  Script& s = sdk().script;
  s.authorize_ok = ok;
  s.code = code;
  s.redirect_uri = redirectUri;
}

void FakeSdk_SetTokenOutcome(bool ok, const char* accessToken, const char* refreshToken, int32_t tokenType,
                             int32_t expiresIn, const char* scopes) {
  Script& s = sdk().script;
  s.token_ok = ok;
  s.access_token = accessToken;
  s.refresh_token = refreshToken;
  s.token_type = tokenType;
  s.expires_in = expiresIn;
  s.scopes = scopes;
}

void FakeSdk_SetUpdateTokenOutcome(bool ok) { sdk().script.update_token_ok = ok; }

void FakeSdk_SetPresenceOutcome(bool ok, int32_t errorCode, const char* errorText) {
  Script& s = sdk().script;
  s.presence_ok = ok;
  s.presence_code = errorCode;
  s.presence_text = errorText;
}

void FakeSdk_SetCurrentUser(bool present, uint64_t id) {
  sdk().script.has_user = present;
  sdk().script.user_id = id;
}

void FakeSdk_SetDefaultScopes(const char* scopes) { sdk().script.default_scopes = scopes; }

void FakeSdk_SetLaunchCommandResult(bool result) { sdk().script.launch_command_result = result; }

void FakeSdk_HoldAnswers(bool hold) {
  sdk().hold_answers = hold;
  if (hold) return;
  for (auto& deliver : sdk().held) sdk().queued.push_back(std::move(deliver));
  sdk().held.clear();
}

void FakeSdk_QueueStatusChanged(int32_t status, int32_t error, int32_t errorDetail) {
  queue([=] {
    FakeClient* client = sdk().client;
    if (client == nullptr) return;
    client->status = status;
    auto callback = reinterpret_cast<Discord_Client_OnStatusChanged>(client->status_changed.function);
    if (callback != nullptr) callback(status, error, errorDetail, client->status_changed.user_data);
  });
}

void FakeSdk_QueueActivityJoin(const char* secret) {
  const std::string text = secret;
  queue([=] {
    FakeClient* client = sdk().client;
    if (client == nullptr) return;
    auto callback = reinterpret_cast<Discord_Client_ActivityJoinCallback>(client->activity_join.function);
    if (callback != nullptr) callback(hand_out(text), client->activity_join.user_data);
  });
}

void FakeSdk_QueueActivityJoinWithApplication(uint64_t applicationId, const char* secret) {
  const std::string text = secret;
  queue([=] {
    FakeClient* client = sdk().client;
    if (client == nullptr) return;
    auto callback = reinterpret_cast<Discord_Client_ActivityJoinWithApplicationCallback>(
        client->activity_join_with_application.function);
    if (callback != nullptr) callback(applicationId, hand_out(text), client->activity_join_with_application.user_data);
  });
}

void FakeSdk_QueueLog(const uint8_t* message, size_t size, int32_t severity) {
  const std::string text(reinterpret_cast<const char*>(message), size);
  queue([=] {
    FakeClient* client = sdk().client;
    if (client == nullptr) return;
    for (const LogSubscription& log : client->logs) {
      if (severity >= log.min_severity) log.function(hand_out(text), severity, log.user_data);
    }
  });
}

size_t FakeSdk_CallCount(void) { return sdk().calls.size(); }

const char* FakeSdk_Call(size_t index) { return index < sdk().calls.size() ? sdk().calls[index].c_str() : nullptr; }

void FakeSdk_ClearCalls(void) { sdk().calls.clear(); }

}  // extern "C"
