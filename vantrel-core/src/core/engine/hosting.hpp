// Whether this computer can host a game, and why not: the descriptor's own faults, its
// platforms, memory, free space and cores against the measured machine, the download
// plan, the game's terms and the ports it publishes. Also how sizes are worded and
// which acceptance file a game's accepted terms are recorded in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/machine_facts.hpp"
#include "core/engine/template.hpp"

namespace vantrel::core::engine {

struct HostingPlan {
  std::vector<std::string> blockers;  // any one stops a fetch or start
  std::vector<std::string> warnings;
  std::optional<std::string> licence_notice;  // the licence blocker, which is also in `blockers`
  bool hostable = false;                      // `blockers` is empty
  // The server software is on this computer already, installed or to be updated.
  bool server_present = false;

  friend bool operator==(const HostingPlan&, const HostingPlan&) = default;
};

// Never fails. `installed` is the build recorded for the runtime folder and `version`
// the one a player asked for, both as the download plan takes them; `author` wrote the
// descriptor, as validation takes it.
[[nodiscard]] HostingPlan plan_hosting(const descriptor::GameDescriptor& descriptor, const MachineFacts& machine,
                                       std::optional<std::string_view> installed, bool licence_accepted,
                                       std::optional<std::string_view> version,
                                       DescriptorAuthor author = DescriptorAuthor::app);

struct SizeTexts {
  std::string needed;
  std::string present;

  friend bool operator==(const SizeTexts&, const SizeTexts&) = default;
};

// "512 MB", "2 GB", "1.5 GB"; worded more exactly when the two would read the same.
[[nodiscard]] SizeTexts format_size_mb(std::uint64_t needed_mb, std::uint64_t present_mb);

// A file written into the server folder to record that the game's terms were accepted.
struct AcceptanceFile {
  std::string path;  // relative to the server folder
  std::string contents;

  friend bool operator==(const AcceptanceFile&, const AcceptanceFile&) = default;
};

// The game has terms and nobody accepted them.
struct LicenceNotAccepted {
  friend bool operator==(const LicenceNotAccepted&, const LicenceNotAccepted&) = default;
};

// The files to write before a start: none without terms or without an acceptance file.
[[nodiscard]] std::expected<std::vector<AcceptanceFile>, LicenceNotAccepted> licence_acceptance_message(
    const descriptor::GameDescriptor& descriptor, bool licence_accepted);

}  // namespace vantrel::core::engine
