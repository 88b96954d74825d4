#include "napi_support.hpp"

#include <array>
#include <vector>

namespace nodrelle {

namespace {

constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// A value's text as JavaScript's String() gives it; empty when that fails.
std::string coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return {};
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) return {};
  std::string out(length, '\0');
  if (napi_get_value_string_utf8(env, text, out.data(), length + 1, &length) != napi_ok) return {};
  out.resize(length);
  return out;
}

// The object's JSON text through the global JSON.stringify; none when it gives no text
// (or throws, which leaves its exception pending).
std::optional<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value text = nullptr;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok) {
    return std::nullopt;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, text, &type) != napi_ok || type != napi_string) return std::nullopt;
  return coerced_text(env, text);
}

// What a refused argument was, for the message.
std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "a value";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "the boolean " + coerced_text(env, value);
    case napi_number: return "the number " + coerced_text(env, value);
    case napi_string: return "a string";
    case napi_symbol: return "a symbol";
    case napi_object: {
      auto text = json_text(env, value);
      return text ? "the object " + *text : std::string("an object");
    }
    case napi_function: {
      napi_value name = nullptr;
      std::string text;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) text = coerced_text(env, name);
      return text.empty() ? std::string("a function without a name") : "the function " + text;
    }
    case napi_external: return "an external value";
    case napi_bigint: return "the bigint " + coerced_text(env, value);
  }
  return "a value";
}

std::string_view type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// Room kept at the end of a reused buffer: Node never cuts a character in two, so a text
// that ends closer than this to the end may have been cut short.
constexpr std::size_t kLongestCharacter = 4;

// What each argument position keeps between calls; a longer text gets a larger buffer
// for its call only.
constexpr std::size_t kKeptBuffer = 16 * 1024;

std::array<std::vector<char>, 3>& argument_buffers() {
  thread_local std::array<std::vector<char>, 3> buffers;
  return buffers;
}

std::vector<char>& buffer_at(std::size_t position) {
  std::vector<char>& buffer = argument_buffers().at(position);
  if (buffer.empty()) buffer.resize(kKeptBuffer);
  return buffer;
}

}  // namespace

std::string_view status_name(napi_status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : std::string_view("Unknown");
}

void throw_error(napi_env env, napi_status status, std::string_view message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  const std::string_view code_text = status_name(status);
  napi_value code = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, code, text, &error) != napi_ok) {
    return;
  }
  (void)napi_throw(env, error);
}

std::optional<std::string_view> string_argument(napi_env env, napi_value value, std::size_t position) {
  std::vector<char>& buffer = buffer_at(position);
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &length);
  if (status == napi_ok && length + kLongestCharacter >= buffer.size()) {
    status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    if (status == napi_ok) {
      buffer.resize(length + kLongestCharacter + 1);
      status = napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &length);
    }
  }
  if (status != napi_ok) {
    const std::string described = describe_value(env, value);
    throw_error(env, status, "expected a string, but got " + described);
    return std::nullopt;
  }
  return std::string_view(buffer.data(), length);
}

void release_long_arguments() {
  for (std::vector<char>& buffer : argument_buffers()) {
    if (buffer.size() > kKeptBuffer) std::vector<char>().swap(buffer);
  }
}

std::optional<bool> boolean_argument(napi_env env, napi_value value) {
  bool result = false;
  const napi_status status = napi_get_value_bool(env, value, &result);
  if (status != napi_ok) {
    throw_error(env, status, "expected a boolean");
    return std::nullopt;
  }
  return result;
}

std::optional<std::uint16_t> port_argument(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  const napi_status status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) {
    const std::string_view type = type_name(env, value);
    throw_error(env, status, "expected an unsigned 16-bit integer (a port number), but got " + std::string(type));
    return std::nullopt;
  }
  if (number > 65535) {
    throw_error(env, napi_generic_failure, "Failed to convert u32 to u16");
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

napi_value make_string(napi_env env, std::string_view text) {
  napi_value result = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &result);
  if (status != napi_ok) throw_error(env, status, "Failed to convert the result into a JavaScript string");
  return status == napi_ok ? result : nullptr;
}

napi_value make_null(napi_env env) {
  napi_value result = nullptr;
  const napi_status status = napi_get_null(env, &result);
  if (status != napi_ok) throw_error(env, status, "Failed to make the result null");
  return status == napi_ok ? result : nullptr;
}

napi_value make_boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  const napi_status status = napi_get_boolean(env, value, &result);
  if (status != napi_ok) throw_error(env, status, "Failed to convert the result into a JavaScript boolean");
  return status == napi_ok ? result : nullptr;
}

napi_value make_uint32(napi_env env, std::uint32_t value) {
  napi_value result = nullptr;
  const napi_status status = napi_create_uint32(env, value, &result);
  if (status != napi_ok) throw_error(env, status, "Failed to convert the result into a JavaScript number");
  return status == napi_ok ? result : nullptr;
}

}  // namespace nodrelle
