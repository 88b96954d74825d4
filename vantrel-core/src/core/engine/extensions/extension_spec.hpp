// The static description of each game extension built into this system: what it hands
// to templates, how it judges its settings in a descriptor, which vendor sites and
// which parts of the game server it reaches, and what it can do during a run.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::extensions {

// A value the extension supplies to templates through {extension:NAME}.
struct OutputSpec {
  std::string_view name;
  bool secret = false;  // kept out of console text and off the command line
};

// What an extension reaches on the game server's own administrative interface.
struct LocalAccess {
  std::vector<std::string> ports;    // names of the descriptor's ports
  std::vector<std::string> secrets;  // names of host-provided secrets

  friend bool operator==(const LocalAccess&, const LocalAccess&) = default;
};

// Hooks that work on the descriptor alone. `config` is the descriptor's extension
// settings; validation passes an empty object for a null one.
struct ExtensionSpec {
  std::string_view name;
  std::span<const OutputSpec> outputs;
  // Appends sentences; never removes or reorders what is there.
  void (*validate)(const json::Value& config, const descriptor::GameDescriptor& descriptor,
                   std::vector<std::string>& problems, std::vector<std::string>& warnings) = nullptr;
  // Sorted host names that sign-in links and vendor requests may use.
  std::vector<std::string> (*vendor_hosts)(const json::Value& config) = nullptr;
  json::Value (*settings_schema)() = nullptr;
  // True: the console line is not shown.
  bool (*hides_line)(std::string_view line) = nullptr;
  LocalAccess (*local_access)(const json::Value& config) = nullptr;
  bool stops_server = false;
  bool answers_ready = false;
  bool lists_players = false;
};

// The built-in spec of exactly that name (case-sensitive), or nullptr.
[[nodiscard]] const ExtensionSpec* extension_by_name(std::string_view name);

// Every built-in spec, in the order of the extension registry.
[[nodiscard]] std::span<const ExtensionSpec> builtin_extension_specs();

// The trivial hooks shared by extensions that have nothing of the kind.
[[nodiscard]] bool never_hides_line(std::string_view line);
[[nodiscard]] LocalAccess no_local_access(const json::Value& config);
[[nodiscard]] std::vector<std::string> no_vendor_hosts(const json::Value& config);

}  // namespace vantrel::core::extensions
