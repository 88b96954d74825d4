// nodrelle.node: the core's pure helpers for Vantrel Desktop's JavaScript. Thirteen
// synchronous functions: the core's identity, the Minecraft console-line readers (the
// same sources vantrel-game compiles), the texts for exposing and announcing a server on
// the local network, the Bedrock version line, a digest comparison and the evaluation of
// a signed bundle offer. No state, no threads, no input or output.
#include <node_api.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bundle/decision.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/console.hpp"
#include "core/minecraft/lan_announcement.hpp"
#include "core/unicode.hpp"
#include "napi_support.hpp"

#ifndef NODRELLE_BUILD_ID
#error "NODRELLE_BUILD_ID names the commit the addon is built from"
#endif

namespace nodrelle {

namespace core = vantrel::core;

namespace {

using core::minecraft::player_from_console_line;
using core::minecraft::player_from_login_line;

// Runs a function's body so that an unexpected fault inside it becomes a thrown error
// instead of ending the desktop application. Whatever the body's arguments needed is let
// go once it is over.
template <class Body>
napi_value guarded(napi_env env, std::string_view name, Body&& body) {
  struct ReleaseArguments {
    ~ReleaseArguments() { release_long_arguments(); }
  } release;
  try {
    return body();
  } catch (...) {
    throw_error(env, napi_generic_failure, "the native core panicked handling " + std::string(name));
    return nullptr;
  }
}

napi_value optional_string(napi_env env, std::optional<std::string_view> text) {
  return text ? make_string(env, *text) : make_null(env);
}

napi_value player_of(napi_env env, napi_callback_info info, std::string_view console_marker,
                     std::string_view login_marker) {
  Arguments<1> args;
  if (!args.read(env, info)) return nullptr;
  auto line = string_argument(env, args.values[0], 0);
  if (!line) return nullptr;
  std::optional<std::string_view> name = player_from_console_line(*line, console_marker);
  if (!name) name = player_from_login_line(*line, login_marker);
  return optional_string(env, name);
}

napi_value Left(napi_env env, napi_callback_info info) {
  return guarded(env, "left", [&] { return player_of(env, info, " left the game", "logged out due to"); });
}

napi_value Joined(napi_env env, napi_callback_info info) {
  return guarded(env, "joined", [&] { return player_of(env, info, " joined the game", "logged in with entity id"); });
}

napi_value IsReady(napi_env env, napi_callback_info info) {
  return guarded(env, "isReady", [&]() -> napi_value {
    Arguments<1> args;
    if (!args.read(env, info)) return nullptr;
    auto line = string_argument(env, args.values[0], 0);
    if (!line) return nullptr;
    return make_boolean(env, core::minecraft::is_ready_line(*line));
  });
}

napi_value LanBind(napi_env env, napi_callback_info info) {
  return guarded(env, "lanBind", [&]() -> napi_value {
    Arguments<2> args;
    if (!args.read(env, info)) return nullptr;
    auto exposed = boolean_argument(env, args.values[0]);
    if (!exposed) return nullptr;
    auto port = port_argument(env, args.values[1]);
    if (!port) return nullptr;
    std::string record = R"({"address":)";
    if (!*exposed) {
      core::json::append_quoted(record, "127.0.0.1");
    } else {
      core::json::append_quoted(record, "0.0.0.0");
      record += R"(,"line":)";
      core::json::append_quoted(
          record, "[Vantrel] Local network exposure is on \u2014 binding 0.0.0.0:" + std::to_string(*port) +
                      " so other devices on your network can connect, and announcing the "
                      "server to Minecraft's local-network list.");
    }
    record += '}';
    return make_string(env, record);
  });
}

napi_value StripAnsi(napi_env env, napi_callback_info info) {
  return guarded(env, "stripAnsi", [&]() -> napi_value {
    Arguments<1> args;
    if (!args.read(env, info)) return nullptr;
    auto line = string_argument(env, args.values[0], 0);
    if (!line) return nullptr;
    const std::string stripped = core::minecraft::strip_ansi_escapes(*line);
    // Most lines carry no escape: the caller's own string is the answer, and no second
    // copy of it is made.
    if (stripped == *line) return args.values[0];
    return make_string(env, stripped);
  });
}

napi_value MaxPlayers(napi_env env, napi_callback_info info) {
  return guarded(env, "maxPlayers", [&]() -> napi_value {
    Arguments<1> args;
    if (!args.read(env, info)) return nullptr;
    auto line = string_argument(env, args.values[0], 0);
    if (!line) return nullptr;
    const std::optional<std::uint32_t> limit = core::minecraft::max_players_from_line(*line);
    return limit ? make_uint32(env, *limit) : make_null(env);
  });
}

napi_value CoreVersion(napi_env env, napi_callback_info /*info*/) {
  return guarded(env, "coreVersion", [&] { return make_string(env, VANTREL_VERSION); });
}

napi_value CoreBuildId(napi_env env, napi_callback_info /*info*/) {
  return guarded(env, "coreBuildId", [&] { return make_string(env, NODRELLE_BUILD_ID); });
}

napi_value LanAnnounce(napi_env env, napi_callback_info info) {
  return guarded(env, "lanAnnounce", [&]() -> napi_value {
    Arguments<2> args;
    if (!args.read(env, info)) return nullptr;
    auto motd = string_argument(env, args.values[0], 0);
    if (!motd) return nullptr;
    auto port = port_argument(env, args.values[1]);
    if (!port) return nullptr;
    const core::minecraft::LanAnnouncement announcement = core::minecraft::lan_announcement(*motd, *port);
    std::string record = R"({"payload":)";
    core::json::append_quoted(record, announcement.payload);
    record += R"(,"group":)";
    core::json::append_quoted(record, announcement.group);
    record += R"(,"port":)" + std::to_string(announcement.port) + R"(,"intervalMs":)" +
              std::to_string(announcement.interval_ms) + "}";
    return make_string(env, record);
  });
}

// The version a Bedrock dedicated server prints as it starts, as it stands in the line.
std::optional<std::string_view> bedrock_version(std::string_view line) {
  static constexpr std::string_view kMarker = "Starting Minecraft: BE server version ";
  const std::string stripped = core::minecraft::strip_ansi_escapes(line);
  const std::size_t at = stripped.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = core::unicode::trim_white_space(std::string_view(stripped).substr(at + kMarker.size()));
  if (rest.empty()) return std::nullopt;
  // An escape sequence inside the version would make it differ from the line as given.
  const std::size_t found = line.find(rest);
  if (found == std::string_view::npos) return std::nullopt;
  return line.substr(found, rest.size());
}

napi_value BedrockVersion(napi_env env, napi_callback_info info) {
  return guarded(env, "bedrockVersion", [&]() -> napi_value {
    Arguments<1> args;
    if (!args.read(env, info)) return nullptr;
    auto line = string_argument(env, args.values[0], 0);
    if (!line) return nullptr;
    return optional_string(env, bedrock_version(*line));
  });
}

napi_value BundleEvaluate(napi_env env, napi_callback_info info) {
  return guarded(env, "bundleEvaluate", [&]() -> napi_value {
    Arguments<3> args;
    if (!args.read(env, info)) return nullptr;
    auto manifest = string_argument(env, args.values[0], 0);
    if (!manifest) return nullptr;
    auto key = string_argument(env, args.values[1], 1);
    if (!key) return nullptr;
    auto installed = string_argument(env, args.values[2], 2);
    if (!installed) return nullptr;
    auto result = core::bundle::evaluate_bundle(*manifest, *key, *installed);
    if (!result) {
      throw_error(env, napi_generic_failure, result.error());
      return nullptr;
    }
    return make_string(env, *result);
  });
}

napi_value CoreAbiVersion(napi_env env, napi_callback_info /*info*/) {
  return guarded(env, "coreAbiVersion", [&] { return make_uint32(env, 1); });
}

// Whether two digest texts name the same digest: the same length once trimmed, `a` all
// hexadecimal, equal ignoring ASCII case. Texts that are empty once trimmed never match:
// a caller that read nothing on both sides has verified nothing.
bool digests_match(std::string_view a, std::string_view b) {
  a = core::unicode::trim_white_space(a);
  b = core::unicode::trim_white_space(b);
  if (a.empty() || a.size() != b.size()) return false;
  for (char c : a) {
    if (!core::unicode::is_ascii_hex_digit(c)) return false;
  }
  return core::unicode::equals_ascii_ignore_case(a, b);
}

napi_value BundleDigestMatches(napi_env env, napi_callback_info info) {
  return guarded(env, "bundleDigestMatches", [&]() -> napi_value {
    Arguments<2> args;
    if (!args.read(env, info)) return nullptr;
    auto a = string_argument(env, args.values[0], 0);
    if (!a) return nullptr;
    auto b = string_argument(env, args.values[1], 1);
    if (!b) return nullptr;
    return make_boolean(env, digests_match(*a, *b));
  });
}

struct Export {
  const char* js_name;
  const char* native_name;  // named in a registration failure
  napi_callback callback;
};

// The module's functions, in the order they are defined on the exports object.
constexpr Export kExports[] = {
    {"left", "left", Left},
    {"joined", "joined", Joined},
    {"isReady", "is_ready", IsReady},
    {"lanBind", "lan_bind", LanBind},
    {"stripAnsi", "strip_ansi", StripAnsi},
    {"maxPlayers", "max_players", MaxPlayers},
    {"coreVersion", "core_version", CoreVersion},
    {"coreBuildId", "core_build_id", CoreBuildId},
    {"lanAnnounce", "lan_announce", LanAnnounce},
    {"bedrockVersion", "bedrock_version", BedrockVersion},
    {"bundleEvaluate", "bundle_evaluate", BundleEvaluate},
    {"coreAbiVersion", "core_abi_version", CoreAbiVersion},
    {"bundleDigestMatches", "bundle_digest_matches", BundleDigestMatches},
};

}  // namespace

}  // namespace nodrelle

// The one symbol the library exports; Node calls it once when the library is loaded.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  for (const nodrelle::Export& entry : nodrelle::kExports) {
    napi_value function = nullptr;
    napi_status status = napi_create_function(env, entry.js_name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &function);
    if (status != napi_ok) {
      nodrelle::throw_error(env, status, "Failed to register function `" + std::string(entry.native_name) + "`");
      continue;
    }
    status = napi_set_named_property(env, exports, entry.js_name, function);
    if (status != napi_ok) {
      nodrelle::throw_error(env, status, "Failed to register export `" + std::string(entry.js_name) + "`");
    }
  }
  return exports;
}
