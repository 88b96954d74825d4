// Game servers under a processor translation layer (x86-64 Linux running inside an Apple
// container) get the preload shim: this file tells whether the computer runs under the
// layer and, when it does, writes the shim into the temporary folder once and names it
// first in the game server's LD_PRELOAD.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "game/runner/job/embedded_shim.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// A game server's environment: name -> value.
using EnvironmentMap = std::map<std::string, std::string>;

// True when a "model name" line of /proc/cpuinfo names "VirtualApple"; false also when
// the file cannot be read. Never fails. The file is read once per process (again after a
// reading that failed): the command dispatcher's check and the launch's shim installation
// share one reading.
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

// The answer of one cpuinfo file, read at most once with success: the processor a process
// runs on does not change under it. A reading that fails is not kept, so a passing
// shortage (of descriptors, say) cannot hide the layer for the rest of a long-running
// process; it answers no that time, as an unreadable file does.
class TranslationLayerAnswer {
 public:
  explicit TranslationLayerAnswer(std::string cpuinfo_path) : cpuinfo_path_(std::move(cpuinfo_path)) {}
  [[nodiscard]] bool get();

 private:
  const std::string cpuinfo_path_;
  std::mutex lock_;  // guards known_
  std::optional<bool> known_;
};

}  // namespace detail

}  // namespace vantrel::game::runner
