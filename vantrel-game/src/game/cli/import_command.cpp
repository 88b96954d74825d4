#include "game/cli/import_command.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/json/write.hpp"
#include "core/shell_word.hpp"
#include "core/unicode.hpp"
#include "game/cli/descriptor_argument.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/process/shutdown_signals.hpp"
#include "supervisor/world_import/stage_world.hpp"
#include "supervisor/world_import/staging_folder.hpp"
#include "supervisor/world_import/staging_stop.hpp"

namespace vantrel::game::cli {

namespace wi = core::engine::world_import;

const std::string_view import_help_text =
    R"(vantrel-game import <game.json or slug> --source <path> --stage <folder> [options]

Stages a world from a .zip, a folder or one file so a new server starts with it.
The game must have an importer (vantrel-game --features lists world-import:<game>).

Options:
  --descriptor <game.json>  The game, instead of the first argument
  --source <path>           What the player picked. Read, never changed
  --stage <folder>          Where the staged world goes. Must be empty or absent
  --world <id>              Which world, when the source holds several
  --runtime-version <v>     The game version the server will run, so a world
                            from a newer one is refused
  --json                    NDJSON events: import-candidates, import-progress,
                            import-staged, import-refused

Exit code 0 after import-staged or import-candidates, 2 after import-refused.)";

namespace {

struct ImportArguments {
  std::optional<std::string> game;
  std::optional<std::string> descriptor;
  std::optional<std::string> source;
  std::optional<std::string> stage;
  std::optional<std::string> world;
  std::optional<std::string> runtime_version;
  bool json = false;
};

// Arguments are used byte for byte; what is printed of them is made valid UTF-8.
std::string shown(std::string_view argument) { return core::unicode::to_valid_utf8(argument); }

std::expected<ImportArguments, std::string> parse_import_arguments(const std::vector<std::string>& args) {
  ImportArguments parsed;
  const std::pair<std::string_view, std::optional<std::string> ImportArguments::*> valued[] = {
      {"--descriptor", &ImportArguments::descriptor},
      {"--source", &ImportArguments::source},
      {"--stage", &ImportArguments::stage},
      {"--world", &ImportArguments::world},
      {"--runtime-version", &ImportArguments::runtime_version},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      parsed.json = true;
      continue;
    }
    bool taken = false;
    for (const auto& [option, member] : valued) {
      if (arg != option) continue;
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value.", shown(arg)));
      if (parsed.*member) return std::unexpected(fmt::format("{} was supplied twice.", shown(arg)));
      parsed.*member = args[++i];
      taken = true;
      break;
    }
    if (taken) continue;
    if (!arg.starts_with('-') && !parsed.game) {
      parsed.game = arg;
      continue;
    }
    return std::unexpected(fmt::format("Unknown argument: {}", shown(arg)));
  }
  if (!parsed.game && !parsed.descriptor) return std::unexpected(std::string("Choose a game descriptor or slug."));
  if (parsed.game && parsed.descriptor) return std::unexpected(std::string("Name the game once."));
  if (!parsed.source) return std::unexpected(std::string("import needs --source."));
  if (!parsed.stage) return std::unexpected(std::string("import needs --stage."));
  return parsed;
}

void write_out(int fd, std::string_view text) {
  // A closed terminal or pipe cannot be told anything; the exit status still says it.
  if (!text.empty()) (void)supervisor::write_all(fd, text);
}

// The staging's stop, asked for by SIGINT, SIGTERM or SIGHUP on the signal thread.
supervisor::world_import::StagingStop& staging_stop() {
  static supervisor::world_import::StagingStop stop;
  return stop;
}

// A signal ends the import as a signal would (with 128 and its number) once nothing of the
// staging is left to take back; while it writes, the staging takes back what it wrote first.
void stop_on_signals() {
  // Without the handler a signal ends the process at once, as it always did.
  (void)supervisor::install_shutdown_handler([](int signal) {
    if (staging_stop().request(signal)) ::_exit(128 + signal);
  });
}

}  // namespace

void write_import_candidate(std::string& out, const wi::ImportCandidate& candidate) {
  out += "{\"id\":";
  core::json::append_quoted(out, candidate.id);
  out += ",\"label\":";
  core::json::append_quoted(out, candidate.label);
  if (candidate.detail) {
    out += ",\"detail\":";
    core::json::append_quoted(out, *candidate.detail);
  }
  out += fmt::format(",\"sizeBytes\":{}}}", candidate.size_bytes);
}

void write_fact_object(std::string& out, const wi::Fact& fact) {
  out += "{\"label\":";
  core::json::append_quoted(out, fact.label);
  out += ",\"value\":";
  core::json::append_quoted(out, fact.value);
  out += '}';
}

std::string import_event_line(const wi::ImportEvent& event) {
  std::string out;
  if (const auto* candidates = std::get_if<wi::import_event::Candidates>(&event)) {
    out += "{\"event\":\"import-candidates\",\"candidates\":[";
    for (std::size_t i = 0; i < candidates->candidates.size(); ++i) {
      if (i > 0) out += ',';
      write_import_candidate(out, candidates->candidates[i]);
    }
    out += "]}";
  } else if (const auto* progress = std::get_if<wi::import_event::Progress>(&event)) {
    out += "{\"event\":\"import-progress\",\"phase\":";
    core::json::append_quoted(out, progress->phase);
    out += fmt::format(",\"received\":{},\"total\":{}}}", progress->received, progress->total);
  } else if (const auto* staged = std::get_if<wi::import_event::Staged>(&event)) {
    out += "{\"event\":\"import-staged\",\"world\":";
    if (staged->world) {
      out += "{\"name\":";
      core::json::append_quoted(out, staged->world->name);
      out += ",\"facts\":[";
      for (std::size_t i = 0; i < staged->world->facts.size(); ++i) {
        if (i > 0) out += ',';
        write_fact_object(out, staged->world->facts[i]);
      }
      out += "]}";
    } else {
      out += "null";
    }
    out += ",\"settings\":{";
    bool first = true;
    for (const auto& [key, value] : staged->settings) {
      if (!first) out += ',';
      first = false;
      core::json::append_quoted(out, key);
      out += ':';
      out += core::json::write_compact(value.get());
    }
    out += "},\"warnings\":[";
    for (std::size_t i = 0; i < staged->warnings.size(); ++i) {
      if (i > 0) out += ',';
      core::json::append_quoted(out, staged->warnings[i]);
    }
    out += "]}";
  } else {
    const auto& refused = std::get<wi::import_event::Refused>(event);
    out += "{\"event\":\"import-refused\",\"code\":";
    core::json::append_quoted(out, wi::refusal_code_text(refused.code));
    out += ",\"message\":";
    core::json::append_quoted(out, refused.message);
    out += '}';
  }
  out += '\n';
  return out;
}

void write_import_event(const wi::ImportEvent& event) { write_out(STDOUT_FILENO, import_event_line(event)); }

ImportText import_event_text(const wi::ImportEvent& event) {
  ImportText text;
  if (const auto* candidates = std::get_if<wi::import_event::Candidates>(&event)) {
    text.out += "This holds more than one world. Choose one with --world:\n";
    for (const wi::ImportCandidate& candidate : candidates->candidates) {
      text.out += fmt::format("  {}  {}", candidate.id, candidate.label);
      if (candidate.detail) text.out += fmt::format(" ({})", *candidate.detail);
      text.out += '\n';
    }
  } else if (const auto* staged = std::get_if<wi::import_event::Staged>(&event)) {
    if (staged->world) {
      text.out += staged->world->name.empty() ? std::string("Staged the world.\n")
                                              : fmt::format("Staged {}.\n", staged->world->name);
      for (const wi::Fact& fact : staged->world->facts) text.out += fmt::format("  {}: {}\n", fact.label, fact.value);
    }
    for (const std::string& warning : staged->warnings) text.out += fmt::format("Note: {}\n", warning);
  } else if (const auto* refused = std::get_if<wi::import_event::Refused>(&event)) {
    text.err = refused->message + "\n";
  }
  return text;
}

void print_import_text(const wi::ImportEvent& event) {
  const ImportText text = import_event_text(event);
  write_out(STDOUT_FILENO, text.out);
  write_out(STDERR_FILENO, text.err);
}

std::expected<int, std::string> run_import_command(const std::vector<std::string>& args) {
  auto parsed = parse_import_arguments(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  auto descriptor = load_descriptor_arg(parsed->game ? *parsed->game : *parsed->descriptor);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  auto stage = runner::resolve_server_folder(*parsed->stage);
  if (!stage) return std::unexpected(std::move(stage.error().message));

  const bool json = parsed->json;
  const wi::EmitImportEvent emit = [json](const wi::ImportEvent& event) {
    if (json) {
      write_import_event(event);
    } else {
      print_import_text(event);
    }
  };
  stop_on_signals();
  // The staging folder is opened once: the folder found empty here is the one staged into.
  auto staging = supervisor::world_import::open_staging_folder(*stage);
  switch (supervisor::world_import::take_back_stopped_staging(staging)) {
    case supervisor::world_import::StoppedStaging::under_way:
      return std::unexpected(
          std::string("Another import is staging a world into this folder right now. Wait for it to end, or choose "
                      "another staging folder."));
    case supervisor::world_import::StoppedStaging::left:
      return std::unexpected(fmt::format(
          "An import into this staging folder was stopped before it finished (it was killed, or the computer went "
          "off), and left things there that Vantrel can't tell are its own. Look inside: if nothing there is "
          "yours, remove the folder with this command and import again: rm -rf {}",
          core::shell_quoted(core::unicode::to_valid_utf8(stage->native()))));
    case supervisor::world_import::StoppedStaging::taken_back:
      write_out(STDERR_FILENO,
                "Vantrel took away what an import into this staging folder had left there when it was stopped "
                "before it finished.\n");
      break;
    case supervisor::world_import::StoppedStaging::none: break;
  }
  auto has_entries = supervisor::world_import::staging_folder_has_entries(staging);
  if (!has_entries) {
    // A folder that cannot be listed may hold anything, the pick among it.
    return std::unexpected(
        fmt::format("Vantrel can't look inside the staging folder ({}), so it can't tell that "
                    "it's empty. Choose a folder you can open, or one that isn't there yet.",
                    std::generic_category().message(has_entries.error())));
  }
  if (*has_entries) {
    // The pick reached another way is not a mistaken argument but a staging refused.
    if (auto refusal = supervisor::world_import::staging_folder_in_pick(*parsed->source, staging)) {
      emit(wi::import_event::Refused{refusal->code, std::move(refusal->message)});
      return kImportRefusedStatus;
    }
    return std::unexpected(std::string("The staging folder must be empty."));
  }
  const wi::ImportOptions options{.runtime_version = parsed->runtime_version, .world = parsed->world};
  auto result = supervisor::world_import::stage_world(*descriptor, *parsed->source, std::move(staging), options, emit,
                                                      wi::world_importers(), &staging_stop());
  if (const auto* stopped = std::get_if<supervisor::world_import::StagingStopped>(&result)) {
    write_out(STDERR_FILENO,
              stopped->taken_back
                  ? "The import was stopped, and Vantrel took back what it had written in the staging folder.\n"
                  : "The import was stopped. Something else changed the staging folder meanwhile, so Vantrel left "
                    "there what it can't tell is its own; the next import into that folder takes away what it can.\n");
    return 128 + staging_stop().signal();
  }

  if (auto* plan = std::get_if<wi::StagePlan>(&result)) {
    emit(wi::import_event::Staged{std::move(plan->world), std::move(plan->settings), std::move(plan->warnings)});
    return 0;
  }
  if (auto* candidates = std::get_if<std::vector<wi::ImportCandidate>>(&result)) {
    emit(wi::import_event::Candidates{std::move(*candidates)});
    return 0;
  }
  auto& refusal = std::get<wi::ImportRefusal>(result);
  emit(wi::import_event::Refused{refusal.code, std::move(refusal.message)});
  return kImportRefusedStatus;
}

}  // namespace vantrel::game::cli
