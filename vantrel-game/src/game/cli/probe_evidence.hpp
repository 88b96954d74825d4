// The evidence file probe.json of the probe and verify runs: whether the server became
// ready and stopped cleanly, every recorded event, the network endpoints its process tree
// used, and what such a run does not check. Also the rule that decides the run's result.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/cli/event_printer.hpp"

namespace vantrel::game::cli {

// "evidence/linux-x64", or "evidence/linux-x64-apple-container" under Apple's translation.
[[nodiscard]] std::filesystem::path default_evidence_folder(bool under_translation);

// Some recorded object's "event" member is the text `name`.
[[nodiscard]] bool events_contain(const std::vector<core::json::Value>& events, std::string_view name);

struct EvidenceInput {
  std::string game;                            // the descriptor's id
  std::optional<std::string> evidence_folder;  // --evidence
  core::json::Value network;                   // the network watch report of the run
  bool under_translation = false;
  // Why the run stopped before its observation time had passed (observation_cut_short),
  // when it did: the run then has not passed, whatever else it saw.
  std::optional<std::string> cut_short{};
};

// The file's object: keys in byte order, the events' members too.
[[nodiscard]] core::json::Value probe_evidence_value(const std::vector<core::json::Value>& events, bool failed,
                                                     const EvidenceInput& input);

// Writes probe.json (pretty, two spaces, no final newline) from the watch's log and
// failed flag, then judges the run: a run cut short has not passed ("The run was
// interrupted after 2 s of the 30 s observation, so it has not passed."); else "The game
// did not complete the readiness and stop checks." unless it became ready and stopped,
// else "The game operation failed; see the reported error." when anything failed.
[[nodiscard]] std::expected<void, std::string> write_probe_evidence(TerminalWatch& watch, const EvidenceInput& input);

}  // namespace vantrel::game::cli
