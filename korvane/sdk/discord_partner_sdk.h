/* The part of the Discord Social SDK's C interface that korvane uses, declared from what
 * korvane relies on: handles of one machine word, texts as {pointer, size} that are not
 * NUL-terminated, 32-bit enumerations, callbacks with a user-data pointer and an optional
 * function that frees it. The library built beside this header is this project's own
 * stand-in; a packaged build puts the vendor's header and library in their place, and
 * only korvane/addon/sdk_adapter.cpp sees either. */
#ifndef KORVANE_DISCORD_PARTNER_SDK_H
#define KORVANE_DISCORD_PARTNER_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISCORD_API __attribute__((visibility("default")))

typedef struct Discord_String {
  uint8_t* ptr;
  size_t size;
} Discord_String;

typedef struct Discord_Client {
  void* opaque;
} Discord_Client;
typedef struct Discord_ClientResult {
  void* opaque;
} Discord_ClientResult;
typedef struct Discord_UserHandle {
  void* opaque;
} Discord_UserHandle;
typedef struct Discord_AuthorizationCodeVerifier {
  void* opaque;
} Discord_AuthorizationCodeVerifier;
typedef struct Discord_AuthorizationCodeChallenge {
  void* opaque;
} Discord_AuthorizationCodeChallenge;
typedef struct Discord_AuthorizationArgs {
  void* opaque;
} Discord_AuthorizationArgs;
typedef struct Discord_Activity {
  void* opaque;
} Discord_Activity;
typedef struct Discord_ActivityParty {
  void* opaque;
} Discord_ActivityParty;
typedef struct Discord_ActivityButton {
  void* opaque;
} Discord_ActivityButton;
typedef struct Discord_ActivitySecrets {
  void* opaque;
} Discord_ActivitySecrets;

typedef int32_t Discord_Client_Status; /* 3: ready */
typedef int32_t Discord_Client_Error;
typedef int32_t Discord_LoggingSeverity;        /* 1 verbose, 2 info, 3 warning, 4 error */
typedef int32_t Discord_AuthorizationTokenType; /* 1: bearer */
typedef int32_t Discord_ActivityTypes;          /* 0: playing */
typedef int32_t Discord_StatusDisplayTypes;
typedef int32_t Discord_ActivityGamePlatforms; /* 1: desktop */
typedef int32_t Discord_ActivityPartyPrivacy;  /* 1: public */

typedef void (*Discord_FreeFn)(void* ptr);

typedef void (*Discord_Client_LogCallback)(Discord_String message, Discord_LoggingSeverity severity, void* userData);
typedef void (*Discord_Client_OnStatusChanged)(Discord_Client_Status status, Discord_Client_Error error,
                                               int32_t errorDetail, void* userData);
typedef void (*Discord_Client_ActivityJoinCallback)(Discord_String joinSecret, void* userData);
typedef void (*Discord_Client_ActivityJoinWithApplicationCallback)(uint64_t applicationId, Discord_String joinSecret,
                                                                   void* userData);
typedef void (*Discord_Client_AuthorizationCallback)(Discord_ClientResult* result, Discord_String code,
                                                     Discord_String redirectUri, void* userData);
typedef void (*Discord_Client_TokenExchangeCallback)(Discord_ClientResult* result, Discord_String accessToken,
                                                     Discord_String refreshToken,
                                                     Discord_AuthorizationTokenType tokenType, int32_t expiresIn,
                                                     Discord_String scopes, void* userData);
typedef void (*Discord_Client_UpdateTokenCallback)(Discord_ClientResult* result, void* userData);
typedef void (*Discord_Client_UpdateRichPresenceCallback)(Discord_ClientResult* result, void* userData);

/* Callbacks queued by any call are delivered only here, on the calling thread. */
DISCORD_API void Discord_RunCallbacks(void);

/* Client and status. */
DISCORD_API void Discord_Client_Init(Discord_Client* self);
DISCORD_API void Discord_Client_AddLogCallback(Discord_Client* self, Discord_Client_LogCallback callback,
                                               Discord_FreeFn callbackUserDataFree, void* callbackUserData,
                                               Discord_LoggingSeverity minSeverity);
DISCORD_API void Discord_Client_SetApplicationId(Discord_Client* self, uint64_t applicationId);
DISCORD_API uint64_t Discord_Client_GetApplicationId(Discord_Client* self);
DISCORD_API void Discord_Client_SetStatusChangedCallback(Discord_Client* self, Discord_Client_OnStatusChanged callback,
                                                         Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_SetActivityJoinCallback(Discord_Client* self,
                                                        Discord_Client_ActivityJoinCallback callback,
                                                        Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_SetActivityJoinWithApplicationCallback(
    Discord_Client* self, Discord_Client_ActivityJoinWithApplicationCallback callback,
    Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API Discord_Client_Status Discord_Client_GetStatus(Discord_Client* self);
DISCORD_API void Discord_Client_Connect(Discord_Client* self);
DISCORD_API void Discord_Client_Disconnect(Discord_Client* self);
DISCORD_API bool Discord_Client_GetCurrentUserV2(Discord_Client* self, Discord_UserHandle* returnValue);
DISCORD_API uint64_t Discord_UserHandle_Id(Discord_UserHandle* self);
DISCORD_API void Discord_UserHandle_Drop(Discord_UserHandle* self);

/* Results handed to callbacks. */
DISCORD_API bool Discord_ClientResult_Successful(Discord_ClientResult* self);
DISCORD_API void Discord_ClientResult_Error(Discord_ClientResult* self, Discord_String* returnValue);
DISCORD_API int32_t Discord_ClientResult_ErrorCode(Discord_ClientResult* self);

/* Authorisation and tokens. */
DISCORD_API void Discord_Client_CreateAuthorizationCodeVerifier(Discord_Client* self,
                                                                Discord_AuthorizationCodeVerifier* returnValue);
DISCORD_API void Discord_AuthorizationCodeVerifier_Challenge(Discord_AuthorizationCodeVerifier* self,
                                                             Discord_AuthorizationCodeChallenge* returnValue);
DISCORD_API void Discord_AuthorizationCodeVerifier_Verifier(Discord_AuthorizationCodeVerifier* self,
                                                            Discord_String* returnValue);
DISCORD_API void Discord_AuthorizationCodeChallenge_Init(Discord_AuthorizationCodeChallenge* self);
DISCORD_API void Discord_AuthorizationCodeChallenge_Drop(Discord_AuthorizationCodeChallenge* self);
DISCORD_API void Discord_Client_GetDefaultPresenceScopes(Discord_String* returnValue);
DISCORD_API void Discord_AuthorizationArgs_Init(Discord_AuthorizationArgs* self);
DISCORD_API void Discord_AuthorizationArgs_Drop(Discord_AuthorizationArgs* self);
DISCORD_API void Discord_AuthorizationArgs_SetClientId(Discord_AuthorizationArgs* self, uint64_t value);
DISCORD_API void Discord_AuthorizationArgs_SetScopes(Discord_AuthorizationArgs* self, Discord_String value);
DISCORD_API void Discord_AuthorizationArgs_SetCodeChallenge(Discord_AuthorizationArgs* self,
                                                            Discord_AuthorizationCodeChallenge* value);
DISCORD_API void Discord_Client_Authorize(Discord_Client* self, Discord_AuthorizationArgs* args,
                                          Discord_Client_AuthorizationCallback callback,
                                          Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_GetToken(Discord_Client* self, uint64_t applicationId, Discord_String code,
                                         Discord_String codeVerifier, Discord_String redirectUri,
                                         Discord_Client_TokenExchangeCallback callback,
                                         Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_RefreshToken(Discord_Client* self, uint64_t applicationId, Discord_String refreshToken,
                                             Discord_Client_TokenExchangeCallback callback,
                                             Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_UpdateToken(Discord_Client* self, Discord_AuthorizationTokenType tokenType,
                                            Discord_String token, Discord_Client_UpdateTokenCallback callback,
                                            Discord_FreeFn callbackUserDataFree, void* callbackUserData);

/* Activities. */
DISCORD_API void Discord_Activity_Init(Discord_Activity* self);
DISCORD_API void Discord_Activity_Drop(Discord_Activity* self);
DISCORD_API void Discord_Activity_SetType(Discord_Activity* self, Discord_ActivityTypes value);
DISCORD_API void Discord_Activity_SetStatusDisplayType(Discord_Activity* self, Discord_StatusDisplayTypes* value);
DISCORD_API void Discord_Activity_SetSupportedPlatforms(Discord_Activity* self, Discord_ActivityGamePlatforms value);
DISCORD_API void Discord_Activity_SetDetails(Discord_Activity* self, Discord_String* value);
DISCORD_API void Discord_Activity_SetState(Discord_Activity* self, Discord_String* value);
DISCORD_API void Discord_Activity_SetParty(Discord_Activity* self, Discord_ActivityParty* value);
DISCORD_API void Discord_Activity_AddButton(Discord_Activity* self, Discord_ActivityButton* value);
DISCORD_API void Discord_Activity_SetSecrets(Discord_Activity* self, Discord_ActivitySecrets* value);
DISCORD_API void Discord_ActivityParty_Init(Discord_ActivityParty* self);
DISCORD_API void Discord_ActivityParty_Drop(Discord_ActivityParty* self);
DISCORD_API void Discord_ActivityParty_SetId(Discord_ActivityParty* self, Discord_String value);
DISCORD_API void Discord_ActivityParty_SetCurrentSize(Discord_ActivityParty* self, int32_t value);
DISCORD_API void Discord_ActivityParty_SetMaxSize(Discord_ActivityParty* self, int32_t value);
DISCORD_API void Discord_ActivityParty_SetPrivacy(Discord_ActivityParty* self, Discord_ActivityPartyPrivacy value);
DISCORD_API void Discord_ActivityButton_Init(Discord_ActivityButton* self);
DISCORD_API void Discord_ActivityButton_Drop(Discord_ActivityButton* self);
DISCORD_API void Discord_ActivityButton_SetLabel(Discord_ActivityButton* self, Discord_String value);
DISCORD_API void Discord_ActivityButton_SetUrl(Discord_ActivityButton* self, Discord_String value);
DISCORD_API void Discord_ActivitySecrets_Init(Discord_ActivitySecrets* self);
DISCORD_API void Discord_ActivitySecrets_Drop(Discord_ActivitySecrets* self);
DISCORD_API void Discord_ActivitySecrets_SetJoin(Discord_ActivitySecrets* self, Discord_String value);

/* Presence and launching. */
DISCORD_API void Discord_Client_UpdateRichPresence(Discord_Client* self, Discord_Activity* activity,
                                                   Discord_Client_UpdateRichPresenceCallback callback,
                                                   Discord_FreeFn callbackUserDataFree, void* callbackUserData);
DISCORD_API void Discord_Client_ClearRichPresence(Discord_Client* self);
DISCORD_API bool Discord_Client_RegisterLaunchCommand(Discord_Client* self, uint64_t applicationId,
                                                      Discord_String command);

#ifdef __cplusplus
}
#endif

#endif
