// `vantrel-game import`: stages a world that the player picked so that a new server starts
// with it. It parses its arguments, loads the game, stages the world into the staging
// folder and reports the outcome as text or, with --json, as one JSON event per line.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/import/import_event.hpp"

namespace vantrel::game::cli {

// Exit statuses: 0 after a staged world or a list of worlds to choose from, 2 after a
// refusal. A usage error is the message to print on standard error (status 1).
inline constexpr int kImportRefusedStatus = 2;

// The arguments after "import".
[[nodiscard]] std::expected<int, std::string> run_import_command(const std::vector<std::string>& args);

// The help text, without its final line break.
extern const std::string_view import_help_text;

// One event as its compact JSON line, line break included.
[[nodiscard]] std::string import_event_line(const core::engine::world_import::ImportEvent& event);

// Writes the event's JSON line on standard output.
void write_import_event(const core::engine::world_import::ImportEvent& event);

// {"id","label","detail" (when there is one),"sizeBytes"} and {"label","value"}.
void write_import_candidate(std::string& out, const core::engine::world_import::ImportCandidate& candidate);
void write_fact_object(std::string& out, const core::engine::world_import::Fact& fact);

// The text form of an event: what goes to standard output and what to standard error.
struct ImportText {
  std::string out;
  std::string err;
};
[[nodiscard]] ImportText import_event_text(const core::engine::world_import::ImportEvent& event);

// Writes the text form of the event.
void print_import_text(const core::engine::world_import::ImportEvent& event);

}  // namespace vantrel::game::cli
