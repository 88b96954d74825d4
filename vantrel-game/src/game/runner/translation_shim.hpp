// Game servers under a processor translation layer (x86-64 Linux running inside an Apple
// container) get the preload shim: this file tells whether the computer runs under the
// layer and, when it does, writes the shim into the temporary folder once and names it
// first in the game server's LD_PRELOAD.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "game/runner/embedded_shim.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// A game server's environment: name -> value.
using EnvironmentMap = std::map<std::string, std::string>;

// True when a "model name" line of /proc/cpuinfo names "VirtualApple"; false also when
// the file cannot be read. Never fails.
[[nodiscard]] bool under_translation_layer();

// Under the translation layer: the shim file made sure of and LD_PRELOAD set to its path
// (before a value the environment already holds). Otherwise nothing happens. Refused as
// spawn_failed for the administrator and when the temporary folder cannot take the file;
// a refusal leaves `env` as it was.
[[nodiscard]] std::expected<void, RunnerError> install_translation_shim(EnvironmentMap& env);

// The 64-bit FNV-1a hash of the bytes.
[[nodiscard]] std::uint64_t fnv1a_64(std::span<const unsigned char> bytes);

// "vantrel-tavishim-" + the hash as 16 lower-case hex digits + "-" + the length + ".so":
// every build of the shim has its own name, so builds never overwrite each other's file.
[[nodiscard]] std::string shim_file_name(std::span<const unsigned char> library);

namespace detail {

// Where the shim installation looks; tests point these elsewhere.
struct ShimSources {
  std::string cpuinfo_path = "/proc/cpuinfo";
  std::span<const unsigned char> library = embedded_shim_library();
};

[[nodiscard]] bool cpuinfo_names_translation_layer(std::string_view cpuinfo);
[[nodiscard]] bool under_translation_layer_from(const std::string& cpuinfo_path);
[[nodiscard]] std::expected<void, RunnerError> install_translation_shim_from(EnvironmentMap& env,
                                                                             const ShimSources& sources);

}  // namespace detail

}  // namespace vantrel::game::runner
