// The last two steps of a Forge or NeoForge client install: the installer's own data files
// put back under base/libraries when they are missing (from a fresh download of the
// installer), and the version's client-side processors run one after the other with the
// real Java, their arguments filled in from the version's data and what they make checked
// against the installer's digests.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// One entry of a version's "processors".
struct Processor {
  std::string jar;                                // maven coordinate of the processor's jar
  std::vector<std::string> classpath;             // maven coordinates of the jars it needs
  std::vector<std::string> args;                  // with {KEY} and [coordinate] forms
  std::optional<std::vector<std::string>> sides;  // absent: every side
  // The files it makes and the SHA-1 each must have, both in the forms of its arguments (a
  // digest as a quoted text, '0123...'); absent: it names none.
  std::optional<std::map<std::string, std::string>> outputs;

  friend bool operator==(const Processor&, const Processor&) = default;
};

// The processors that run on the client, in order; none when the value does not read as a
// list of processors.
[[nodiscard]] std::vector<Processor> client_processors(const core::minecraft::VersionInfo& version);

// The data map of one run: each data entry's client text, then the five fixed entries.
[[nodiscard]] std::map<std::string, std::string> processor_data_map(const ClientInstallOptions& options,
                                                                    const core::minecraft::VersionInfo& version);

// One argument of a processor, expanded: "{KEY}" from the data map (a "[coordinate]" value
// becoming its library path), "[coordinate]" becoming its library path, anything else as it
// is. A coordinate whose path would leave the libraries folder is refused.
[[nodiscard]] std::expected<std::string, std::string> expand_processor_argument(
    const std::string& argument, const std::map<std::string, std::string>& data, const ClientInstallOptions& options);

// Puts back every missing library named under "vantrel.forge-installer-extracts", taking
// it from the installer of its version.
[[nodiscard]] std::expected<void, std::string> restore_installer_extracts(
    const std::filesystem::path& base, std::span<const core::minecraft::Library> libraries);

// Runs the client-side processors with `java`, the install's own (none without a runtime
// folder: "This loader's install needs Java: pass --runtime-dir."); nothing to do for a
// version without any. A processor whose outputs are all in place with their SHA-1 is not
// run again; after one runs, each of its outputs must be there with its SHA-1, else "A loader
// processor ({jar}) did not make {path}." or "A loader processor ({jar}) made {path} with
// the SHA-1 {found}, not the {given} Forge's installer gives.".
[[nodiscard]] std::expected<void, std::string> run_loader_processors(const ClientInstallOptions& options,
                                                                     const core::minecraft::VersionInfo& version,
                                                                     const std::optional<std::filesystem::path>& java);

}  // namespace vantrel::game::minecraft_client
