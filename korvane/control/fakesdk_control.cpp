// fakesdk_control.node: the SDK stand-in's controls for the tests' JavaScript. Loaded in
// the same process as korvane.node, it drives the one loaded copy of the stand-in.
#include <napi.h>

#include <cstdint>
#include <string>

#include "fake_sdk_control.h"

namespace {

std::string text(const Napi::CallbackInfo& info, std::size_t index) {
  return info.Length() > index && info[index].IsString() ? info[index].As<Napi::String>().Utf8Value() : std::string();
}

bool flag(const Napi::CallbackInfo& info, std::size_t index) {
  return info.Length() > index && info[index].ToBoolean().Value();
}

std::int32_t int32(const Napi::CallbackInfo& info, std::size_t index) {
  return info.Length() > index && info[index].IsNumber() ? info[index].As<Napi::Number>().Int32Value() : 0;
}

// A 64-bit id given as a BigInt or as decimal text.
std::uint64_t uint64(const Napi::CallbackInfo& info, std::size_t index) {
  if (info.Length() <= index) return 0;
  if (info[index].IsBigInt()) {
    bool lossless = false;
    return info[index].As<Napi::BigInt>().Uint64Value(&lossless);
  }
  if (info[index].IsString()) return std::stoull(info[index].As<Napi::String>().Utf8Value());
  return info[index].IsNumber() ? static_cast<std::uint64_t>(info[index].As<Napi::Number>().Int64Value()) : 0;
}

Napi::Value SetAuthorize(const Napi::CallbackInfo& info) {
  FakeSdk_SetAuthorizeOutcome(flag(info, 0), text(info, 1).c_str(), text(info, 2).c_str());
  return info.Env().Undefined();
}

// (ok, accessToken, refreshToken, expiresIn, scopes, tokenType = 1)
Napi::Value SetToken(const Napi::CallbackInfo& info) {
  const std::int32_t type = info.Length() > 5 ? int32(info, 5) : 1;
  FakeSdk_SetTokenOutcome(flag(info, 0), text(info, 1).c_str(), text(info, 2).c_str(), type, int32(info, 3),
                          text(info, 4).c_str());
  return info.Env().Undefined();
}

Napi::Value SetUpdateToken(const Napi::CallbackInfo& info) {
  FakeSdk_SetUpdateTokenOutcome(flag(info, 0));
  return info.Env().Undefined();
}

Napi::Value SetPresence(const Napi::CallbackInfo& info) {
  FakeSdk_SetPresenceOutcome(flag(info, 0), int32(info, 1), text(info, 2).c_str());
  return info.Env().Undefined();
}

Napi::Value SetCurrentUser(const Napi::CallbackInfo& info) {
  FakeSdk_SetCurrentUser(flag(info, 0), uint64(info, 1));
  return info.Env().Undefined();
}

Napi::Value SetDefaultScopes(const Napi::CallbackInfo& info) {
  FakeSdk_SetDefaultScopes(text(info, 0).c_str());
  return info.Env().Undefined();
}

Napi::Value SetLaunchCommandResult(const Napi::CallbackInfo& info) {
  FakeSdk_SetLaunchCommandResult(flag(info, 0));
  return info.Env().Undefined();
}

Napi::Value HoldAnswers(const Napi::CallbackInfo& info) {
  FakeSdk_HoldAnswers(flag(info, 0));
  return info.Env().Undefined();
}

Napi::Value StatusChanged(const Napi::CallbackInfo& info) {
  FakeSdk_QueueStatusChanged(int32(info, 0), int32(info, 1), int32(info, 2));
  return info.Env().Undefined();
}

Napi::Value ActivityJoin(const Napi::CallbackInfo& info) {
  FakeSdk_QueueActivityJoin(text(info, 0).c_str());
  return info.Env().Undefined();
}

Napi::Value ActivityJoinWithApplication(const Napi::CallbackInfo& info) {
  FakeSdk_QueueActivityJoinWithApplication(uint64(info, 0), text(info, 1).c_str());
  return info.Env().Undefined();
}

// (message: Buffer or string, severity)
Napi::Value Log(const Napi::CallbackInfo& info) {
  std::string message;
  if (info.Length() > 0 && info[0].IsBuffer()) {
    auto buffer = info[0].As<Napi::Buffer<std::uint8_t>>();
    message.assign(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
  } else {
    message = text(info, 0);
  }
  FakeSdk_QueueLog(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), int32(info, 1));
  return info.Env().Undefined();
}

Napi::Value Calls(const Napi::CallbackInfo& info) {
  Napi::Array calls = Napi::Array::New(info.Env(), FakeSdk_CallCount());
  for (std::size_t i = 0; i < FakeSdk_CallCount(); ++i) calls.Set(static_cast<std::uint32_t>(i), FakeSdk_Call(i));
  return calls;
}

Napi::Value ClearCalls(const Napi::CallbackInfo& info) {
  FakeSdk_ClearCalls();
  return info.Env().Undefined();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  Napi::Object module(env, exports);
  module.Set("setAuthorize", Napi::Function::New<SetAuthorize>(env));
  module.Set("setToken", Napi::Function::New<SetToken>(env));
  module.Set("setUpdateToken", Napi::Function::New<SetUpdateToken>(env));
  module.Set("setPresence", Napi::Function::New<SetPresence>(env));
  module.Set("setCurrentUser", Napi::Function::New<SetCurrentUser>(env));
  module.Set("setDefaultScopes", Napi::Function::New<SetDefaultScopes>(env));
  module.Set("setLaunchCommandResult", Napi::Function::New<SetLaunchCommandResult>(env));
  module.Set("holdAnswers", Napi::Function::New<HoldAnswers>(env));
  module.Set("statusChanged", Napi::Function::New<StatusChanged>(env));
  module.Set("activityJoin", Napi::Function::New<ActivityJoin>(env));
  module.Set("activityJoinWithApplication", Napi::Function::New<ActivityJoinWithApplication>(env));
  module.Set("log", Napi::Function::New<Log>(env));
  module.Set("calls", Napi::Function::New<Calls>(env));
  module.Set("clearCalls", Napi::Function::New<ClearCalls>(env));
  return exports;
}

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) { return 8; }
