/* Test-only controls of the SDK stand-in: what its requests come back with, events to
 * queue for the next Discord_RunCallbacks, and the log of every SDK call with its
 * arguments. Not part of the vendor's interface; only test code includes this. */
#ifndef KORVANE_FAKE_SDK_CONTROL_H
#define KORVANE_FAKE_SDK_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKESDK_API __attribute__((visibility("default")))

/* Outcomes of later requests (each stays until set again). */
FAKESDK_API void FakeSdk_SetAuthorizeOutcome(bool ok, const char* code, const char* redirectUri);
FAKESDK_API void FakeSdk_SetTokenOutcome(bool ok, const char* accessToken, const char* refreshToken, int32_t tokenType,
                                         int32_t expiresIn, const char* scopes);
FAKESDK_API void FakeSdk_SetUpdateTokenOutcome(bool ok);
FAKESDK_API void FakeSdk_SetPresenceOutcome(bool ok, int32_t errorCode, const char* errorText);
FAKESDK_API void FakeSdk_SetCurrentUser(bool present, uint64_t id);
FAKESDK_API void FakeSdk_SetDefaultScopes(const char* scopes);
FAKESDK_API void FakeSdk_SetLaunchCommandResult(bool result);

/* While held, the answers to requests wait (as a slow network would); releasing queues
 * them for the next Discord_RunCallbacks, in the order the requests were made. */
FAKESDK_API void FakeSdk_HoldAnswers(bool hold);

/* Events delivered by the next Discord_RunCallbacks. A delivered status change is also
 * what Discord_Client_GetStatus gives from then on. */
FAKESDK_API void FakeSdk_QueueStatusChanged(int32_t status, int32_t error, int32_t errorDetail);
FAKESDK_API void FakeSdk_QueueActivityJoin(const char* secret);
FAKESDK_API void FakeSdk_QueueActivityJoinWithApplication(uint64_t applicationId, const char* secret);
FAKESDK_API void FakeSdk_QueueLog(const uint8_t* message, size_t size, int32_t severity);

/* The call log: one line per SDK call, "Name key=value ...", texts as JSON strings. */
FAKESDK_API size_t FakeSdk_CallCount(void);
FAKESDK_API const char* FakeSdk_Call(size_t index);
FAKESDK_API void FakeSdk_ClearCalls(void);

#ifdef __cplusplus
}
#endif

#endif
