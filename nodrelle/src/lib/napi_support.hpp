// How nodrelle's functions meet Node-API: reading arguments without coercion, throwing
// the errors the desktop application expects (a status name as `code`), and making
// results. Everything runs on the JavaScript thread that called.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodrelle {

// "Ok", "InvalidArg", ... by the status's number; "Unknown" past the table.
[[nodiscard]] std::string_view status_name(napi_status status);

// Throws an Error with `code` = status_name(status), unless a JavaScript exception is
// already pending: that one propagates instead.
void throw_error(napi_env env, napi_status status, std::string_view message);

// The call's arguments; missing ones arrive as undefined. Throws on failure.
template <std::size_t N>
struct Arguments {
  napi_value values[N == 0 ? 1 : N] = {};
  [[nodiscard]] bool read(napi_env env, napi_callback_info info);
};

// A string argument, read into a buffer of this thread that later calls reuse (one buffer
// per argument position, so a call may hold several). The view lasts until the next read
// at that position, or until release_long_arguments(). Refused (nothing but a string
// counts): StringExpected, describing the value given.
[[nodiscard]] std::optional<std::string_view> string_argument(napi_env env, napi_value value, std::size_t position);

// Lets go of the buffers that long arguments made large, keeping the small ones for the
// next call, so that one call with a huge text does not leave its memory with the
// process for good. Called once a function's call is over.
void release_long_arguments();

// Refused: BooleanExpected.
[[nodiscard]] std::optional<bool> boolean_argument(napi_env env, napi_value value);

// A number read as Node-API reads an unsigned 32-bit integer, then at most 65535.
// Refused: NumberExpected naming the value's type; GenericFailure "Failed to convert u32 to
// u16" above 65535.
[[nodiscard]] std::optional<std::uint16_t> port_argument(napi_env env, napi_value value);

// Results; a failure throws and gives nullptr.
[[nodiscard]] napi_value make_string(napi_env env, std::string_view text);
[[nodiscard]] napi_value make_null(napi_env env);
[[nodiscard]] napi_value make_boolean(napi_env env, bool value);
[[nodiscard]] napi_value make_uint32(napi_env env, std::uint32_t value);

template <std::size_t N>
bool Arguments<N>::read(napi_env env, napi_callback_info info) {
  std::size_t count = N;
  const napi_status status =
      napi_get_cb_info(env, info, N == 0 ? nullptr : &count, N == 0 ? nullptr : values, nullptr, nullptr);
  if (status != napi_ok) {
    throw_error(env, status, "Failed to initialize napi function call.");
    return false;
  }
  return true;
}

}  // namespace nodrelle
