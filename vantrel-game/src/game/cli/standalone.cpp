#include "game/cli/standalone.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/fetch.hpp"
#include "core/engine/hosting.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/text/decimal_number.hpp"
#include "game/cli/current_folder.hpp"
#include "game/cli/descriptor_argument.hpp"
#include "game/cli/event_printer.hpp"
#include "game/cli/probe_evidence.hpp"
#include "game/cli/runner_drive.hpp"
#include "game/cli/typed_input.hpp"
#include "game/protocol/event.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/job/translation_shim.hpp"
#include "game/runner/minecraft/java_check.hpp"
#include "game/runner/network/network_watcher.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/job/process_start.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/machine/probe.hpp"
#include "supervisor/signals/shutdown.hpp"
#include "supervisor/threads/wakeup.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::cli {
namespace {

using Result = std::expected<void, std::string>;

constexpr std::string_view kDefaultRuntimeRoot = "runtime/games";
constexpr std::string_view kStopServerId = "standalone";
constexpr std::chrono::seconds kStopDeadline{180};
// Far more than a token takes; a larger marker was not written by a runner.
constexpr std::uint64_t kLargestMarker = 4096;
// Far more than a server folder's owner record takes; a bigger file is not one.
constexpr std::uint64_t kLargestOwnerRecordForStop = 4096;

Result fail(std::string message) { return std::unexpected(std::move(message)); }

void print_out(std::string_view text) { (void)supervisor::write_all(1, text); }

using OptionField = std::optional<std::string> StandaloneOptions::*;

// The options that take the next argument as their value.
OptionField value_option(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, OptionField>, 12> table{{
      {"--runtime-root", &StandaloneOptions::runtime_root},
      {"--runtime-version", &StandaloneOptions::runtime_version},
      {"--java", &StandaloneOptions::java},
      {"--target", &StandaloneOptions::target},
      {"--server-id", &StandaloneOptions::server_id},
      {"--server-dir", &StandaloneOptions::server_dir},
      {"--server-name", &StandaloneOptions::server_name},
      {"--settings-file", &StandaloneOptions::settings_file},
      {"--secrets-file", &StandaloneOptions::secrets_file},
      {"--import", &StandaloneOptions::import_folder},
      {"--observe-seconds", &StandaloneOptions::observe_seconds},
      {"--evidence", &StandaloneOptions::evidence},
  }};
  for (const auto& [key, member] : table) {
    if (key == name) return member;
  }
  return nullptr;
}

std::string error_line(std::string_view server_id, std::string_view code, std::string_view message) {
  return protocol::format_event_line(
      protocol::event::Error{std::string(server_id), std::string(code), std::string(message), std::nullopt});
}

// The doctor's report, members in this order.
std::string doctor_report_text(bool ok, const std::vector<std::string>& problems,
                               const std::vector<std::string>& warnings, bool runtime_present,
                               const std::optional<std::string>& licence) {
  using core::json::Node;
  using core::json::Value;
  Node report;
  report.kind = Node::Kind::object;
  report.members.push_back({"ok", core::json::to_node(Value(ok))});
  report.members.push_back({"problems", core::json::to_node(Value(problems))});
  report.members.push_back({"warnings", core::json::to_node(Value(warnings))});
  report.members.push_back({"runtimePresent", core::json::to_node(Value(runtime_present))});
  if (licence) report.members.push_back({"licence", core::json::to_node(Value(*licence))});
  return core::json::write_pretty(report);
}

Result run_doctor(const StandaloneOptions& options, const LoadedDescriptor& loaded, const std::string& server_id,
                  const std::string& runtime_root) {
  const auto& descriptor = loaded.descriptor;
  core::MachineFacts machine = supervisor::probe_machine(runtime_root);
  std::optional<std::string> installed;
  auto folder =
      core::engine::runtime_directory(descriptor, runner::kHostPlatform, runtime_root, options.runtime_version);
  if (folder) installed = supervisor::read_build_marker(*folder);
  core::engine::HostingPlan plan =
      core::engine::plan_hosting(descriptor, machine, installed, options.accept_licence, options.runtime_version,
                                 core::engine::DescriptorAuthor::user);
  std::vector<std::string> problems = plan.blockers;
  bool ok = plan.hostable;
  if (auto java = runner::check_java(descriptor, options.java); !java) {
    problems.push_back(java.error().message);
    ok = false;
  }
  if (options.json) {
    for (const auto& problem : problems) {
      bool licence = plan.licence_notice && problem == *plan.licence_notice;
      print_out(error_line(server_id, licence ? "licence_not_accepted" : "requires_unmet", problem));
    }
    for (const auto& warning : plan.warnings) (void)supervisor::write_all(2, fmt::format("{}\n", warning));
  } else {
    print_out(doctor_report_text(ok, problems, plan.warnings, plan.server_present, plan.licence_notice) + "\n");
  }
  if (!ok) return fail("This computer is not ready to host this game.");
  return {};
}

// How far the start of a runner's process, as the system tells it, may lie after the
// time in its token: the two clocks are read differently (whole boot seconds, ticks).
constexpr std::chrono::seconds kTokenClockSlack{10};

// The process that wrote `token` has ended: no live process has its id, or the one that
// has it started after the token was written (the id was given out again). A token that
// does not read, or a process that cannot be looked at, is taken as still running.
bool token_owner_gone(std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  const auto pid = core::parse_decimal(token.substr(0, colon), INT32_MAX);
  constexpr std::string_view kSecondsMark = "tv_sec: ";
  const std::size_t mark = token.find(kSecondsMark, colon);
  if (!pid || *pid == 0 || mark == std::string_view::npos) return false;
  const std::string_view rest = token.substr(mark + kSecondsMark.size());
  const auto seconds = core::parse_decimal(rest.substr(0, rest.find(',')), INT64_MAX);
  if (!seconds) return false;

  const auto process = static_cast<pid_t>(*pid);
  if (::kill(process, 0) != 0 && errno == ESRCH) return true;
  const auto start = supervisor::read_process_start(process);
  if (!start) return false;
  const std::chrono::system_clock::time_point written{std::chrono::seconds(*seconds)};
  return start->ended || start->started > written + kTokenClockSlack;
}

// Writes the stop request beside its name and renames it into place, so that a link, a
// pipe or a socket found there is replaced, never written through: none of them holds
// anything of the user's (the rename drops the name alone, not what a link points to). A
// folder there may hold the user's files, so it is left as it is and the request refused by
// its name.
Result save_stop_request(const std::filesystem::path& folder, std::string_view token) {
  const std::filesystem::path stop_file = folder / kStopFile;
  const auto refused = [&stop_file] {
    constexpr std::string_view kNotSaved = "The stop request could not be saved.";
    auto sentence = supervisor::not_regular_file_sentence(stop_file, "server folder");
    return fail(sentence ? fmt::format("{} {}", kNotSaved, *sentence) : std::string(kNotSaved));
  };
  struct stat status {};
  if (::lstat(stop_file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return refused();
  // Left by a stop killed in the middle of its write.
  supervisor::remove_stale_atomic_temporaries(folder, kStopFile);
  // The runner reads it while it lives; it need not outlive the computer.
  if (!supervisor::write_file_atomically(stop_file, token, {.durable = false})) return refused();
  return {};
}

// The run that wrote `token` could not end its game: the owner record it leaves in the
// folder when that happens names a tree whose processes still run. The run has said so
// itself; this is what the stop that asked for its end says too.
bool game_left_running(const std::filesystem::path& folder, std::string_view token) {
  const std::size_t colon = token.find(':');
  const auto pid = core::parse_decimal(token.substr(0, colon == std::string_view::npos ? 0 : colon), UINT32_MAX);
  auto text = supervisor::read_record_file(folder / runner::kServerOwnerRecordFile, kLargestOwnerRecordForStop);
  if (!pid || !text) return false;
  const auto record = runner::read_owner_record_text(*text);
  if (!record || record->pid != static_cast<std::uint32_t>(*pid)) return false;
  const auto running = supervisor::find_owned_processes(record->owner);
  // A tree that cannot be looked at is not known to have ended.
  return !running || !running->empty();
}

Result run_stop(const StandaloneOptions& options) {
  if (!options.server_dir) return fail("stop needs --server-dir from the original launch.");
  std::filesystem::path folder(*options.server_dir);
  const std::filesystem::path lock = folder / kRunnerLockFile;
  auto token = supervisor::read_record_file(lock, kLargestMarker);
  if (!token) {
    constexpr std::string_view kNoRunner = "No standalone runner owns this server folder.";
    // A link there is never followed: the token it leads to would be some other file's.
    if (auto sentence = supervisor::not_regular_file_sentence(lock, "server folder")) {
      return fail(fmt::format("{} {}", kNoRunner, *sentence));
    }
    return fail(std::string(kNoRunner));
  }
  // A run that crashed left its lock behind; nothing would ever answer the request.
  if (token_owner_gone(*token)) {
    return fail(
        "No standalone runner is running in this server folder: the run that left .vantrel-runner.lock has "
        "ended, so the file can be removed.");
  }
  if (auto saved = save_stop_request(folder, *token); !saved) return saved;
  auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  for (;;) {
    struct stat status {};
    if (::stat((folder / kRunnerLockFile).c_str(), &status) != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("The server has not confirmed shutdown. Check the launch console; no unrelated process was killed.");
    }
    std::this_thread::sleep_for(kDriveInterval);
  }
  std::string server_id = options.server_id.value_or(std::string(kStopServerId));
  if (game_left_running(folder, *token)) {
    const runner::RunnerError error = runner::run_cannot_continue_error();
    if (options.json) print_out(error_line(server_id, runner::code_text(error.code), error.message));
    return fail(error.message);
  }
  if (options.json) {
    print_out(protocol::format_event_line(protocol::event::ServerStopped{server_id, std::nullopt}));
  } else {
    print_out("The standalone runner has stopped.\n");
  }
  return {};
}

// Ownership held for the rest of a run; released on every way out.
struct OwnershipGuard {
  std::optional<OwnershipRecord> record;
  OwnershipGuard() = default;
  OwnershipGuard(const OwnershipGuard&) = delete;
  OwnershipGuard& operator=(const OwnershipGuard&) = delete;
  ~OwnershipGuard() {
    if (record) release_runner_ownership(*record);
  }
};

std::expected<std::map<std::string, core::json::Box>, std::string> read_settings(
    const std::optional<std::string>& file) {
  std::map<std::string, core::json::Box> settings;
  if (!file) return settings;
  auto value = read_json_file(*file);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("Settings must be an object."));
  for (auto& [key, item] : value->items()) settings.emplace(key, core::json::Box{item});
  return settings;
}

std::expected<std::map<std::string, std::string>, std::string> read_secrets(const std::optional<std::string>& file) {
  std::map<std::string, std::string> secrets;
  if (!file) return secrets;
  auto value = read_json_file(*file);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("Secrets must be an object of strings."));
  for (auto& [key, item] : value->items()) {
    if (!item.is_string()) return std::unexpected(std::string("Secrets must be an object of strings."));
    secrets.emplace(key, item.get<std::string>());
  }
  return secrets;
}

}  // namespace

std::string ownership_token(long pid, long long seconds, long nanoseconds) {
  return fmt::format("{}:SystemTime {{ tv_sec: {}, tv_nsec: {} }}", pid, seconds, nanoseconds);
}

std::expected<OwnershipRecord, std::string> take_runner_ownership(const std::filesystem::path& server_dir) {
  std::error_code error;
  std::filesystem::create_directories(server_dir, error);
  if (error || !std::filesystem::is_directory(server_dir, error)) {
    return std::unexpected(std::string("The server folder cannot be created."));
  }
  std::filesystem::path lock = server_dir / kRunnerLockFile;
  // O_EXCL never follows a link at the name: whatever is there refuses the open.
  supervisor::unique_fd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    if (auto sentence = supervisor::not_regular_file_sentence(lock, "server folder")) {
      return std::unexpected(std::move(*sentence));
    }
    return std::unexpected(std::string(
        "A standalone runner already owns this folder. If it crashed, confirm it is stopped before removing "
        ".vantrel-runner.lock."));
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string token = ownership_token(static_cast<long>(::getpid()), static_cast<long long>(now.tv_sec), now.tv_nsec);
  if (!supervisor::write_all(fd.get(), token)) {
    return std::unexpected(std::string("The ownership record cannot be written."));
  }
  return OwnershipRecord{server_dir, std::move(token)};
}

void release_runner_ownership(const OwnershipRecord& record) {
  // unlink removes a name only: a folder someone put at the stop file's name stays.
  (void)::unlink((record.server_dir / kStopFile).c_str());
  (void)::unlink((record.server_dir / kRunnerLockFile).c_str());
}

bool stop_requested(const OwnershipRecord& record) {
  // A link at the name is no request, whatever the file it leads to holds.
  auto text = supervisor::read_record_file(record.server_dir / kStopFile, kLargestMarker);
  return text && *text == record.token;
}

std::expected<std::uint64_t, std::string> parse_observe_seconds(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool number = !digits.empty();
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      too_large = true;  // beyond 64 bits: not a number this option can hold
    } else {
      value = value * 10 + digit;
    }
  }
  if (!number || too_large) return std::unexpected(std::string("Observation time must be a whole number of seconds."));
  if (value > 86400) return std::unexpected(std::string("Observation time must be at most one day."));
  return value;
}

std::expected<StandaloneOptions, std::string> parse_standalone_options(const std::vector<std::string>& args) {
  StandaloneOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--accept-licence") {
      options.accept_licence = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--runtime-fetched") {
      options.runtime_fetched = true;
    } else if (auto member = value_option(arg)) {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value.", arg));
      if (options.*member) return std::unexpected(fmt::format("{} was supplied twice.", arg));
      options.*member = args[++i];
    } else if (!arg.empty() && arg.front() == '-') {
      return std::unexpected(fmt::format("Unknown argument: {}", arg));
    } else if (options.descriptor) {
      return std::unexpected(fmt::format("Unknown argument: {}", arg));
    } else {
      options.descriptor = arg;
    }
  }
  return options;
}

namespace {

// The run itself; `signal_status` becomes the exit status when a signal cut a probe or
// verify short.
Result run_standalone_steps(std::string_view subcommand, const StandaloneOptions& options, int& signal_status) {
  if (subcommand == "stop") return run_stop(options);
  if (!options.descriptor) return fail("Choose a game descriptor or slug.");

  auto document = load_descriptor_document(*options.descriptor);
  if (!document) return fail(std::move(document.error()));
  const LoadedDescriptor& loaded = *document;

  std::string server_id = options.server_id.value_or(loaded.descriptor.id);
  std::string runtime_root = options.runtime_root.value_or(std::string(kDefaultRuntimeRoot));
  std::string server_dir = options.server_dir.value_or("servers/" + loaded.descriptor.id);

  if (options.runtime_fetched && subcommand == "fetch")
    return fail("--runtime-fetched is for a start: a fetch fetches.");
  if (options.target && subcommand != "fetch") {
    return fail("--target is for fetch: a server runs on the platform it was fetched for.");
  }
  if (subcommand == "doctor") return run_doctor(options, loaded, server_id, runtime_root);

  std::string platform = options.target.value_or(std::string(runner::kHostPlatform));
  // The game.json named here is the user's own, so a fault in it is theirs to correct.
  if (auto checked = runner::check_descriptor_for_host(loaded.document.get(), options.accept_licence, platform,
                                                       core::engine::DescriptorAuthor::user);
      !checked) {
    if (options.json)
      print_out(error_line(server_id, runner::code_text(checked.error().code), checked.error().message));
    return fail(std::move(checked.error().message));
  }

  auto observe_seconds = parse_observe_seconds(options.observe_seconds.value_or("5"));
  if (!observe_seconds) return fail(std::move(observe_seconds.error()));
  bool observe = subcommand == "probe" || subcommand == "verify";

  auto watch = std::make_shared<TerminalWatch>();
  protocol::EventSink sink = terminal_event_sink(watch, options.json, observe);
  auto handler = supervisor::install_shutdown_handler([watch](int signal) {
    int none = 0;
    watch->first_signal.compare_exchange_strong(none, signal);
    supervisor::raise_and_ring(watch->shutdown);
  });
  if (!handler) return fail("The runner could not install its shutdown handler.");

  auto runner = new_foreground_runner(sink, observe);
  if (!runner) return fail(std::move(runner.error()));
  // What the user typed while the server ran is not left for the shell to run.
  const TypedInputDiscard typed_lines;

  OwnershipGuard ownership;
  protocol::Command request;
  if (subcommand == "fetch") {
    request = protocol::command::Fetch{
        server_id,    loaded.document, runtime_root, options.accept_licence, options.runtime_version,
        options.java, options.target};
  } else {
    auto record = take_runner_ownership(server_dir);
    if (!record) return fail(std::move(record.error()));
    ownership.record = std::move(*record);
    auto settings = read_settings(options.settings_file);
    if (!settings) return fail(std::move(settings.error()));
    auto secrets = read_secrets(options.secrets_file);
    if (!secrets) return fail(std::move(secrets.error()));
    protocol::command::Start start;
    start.server_id = server_id;
    start.descriptor = loaded.document;
    start.server_dir = server_dir;
    start.runtime_root = runtime_root;
    start.server_name = options.server_name.value_or(loaded.descriptor.name);
    start.settings = std::move(*settings);
    start.secrets = std::move(*secrets);
    start.bind_address = "127.0.0.1";
    start.licence_accepted = options.accept_licence;
    start.runtime_version = options.runtime_version;
    start.java_path = options.java;
    start.import_folder = options.import_folder;
    start.runtime_fetched = options.runtime_fetched;
    request = std::move(start);
  }

  DriveSettings drive{server_id, observe, *observe_seconds, ownership.record ? &*ownership.record : nullptr,
                      kDriveInterval};
  const DriveOutcome outcome = drive_runner(*runner, *watch, std::move(request), drive);

  if (observe) {
    EvidenceInput evidence{loaded.descriptor.id, options.evidence, runner->network_report(),
                           runner::under_translation_layer(), observation_cut_short(outcome, *observe_seconds)};
    auto judged = write_probe_evidence(*watch, evidence);
    // Ended by a signal before the observation was over: the shell's status for that signal.
    if (evidence.cut_short && outcome.stop_cause == StopCause::signal && watch->first_signal.load() > 0) {
      signal_status = 128 + watch->first_signal.load();
    }
    return judged;
  }
  if (watch->failed.load()) return fail("The game operation failed; see the reported error.");
  return {};
}

}  // namespace

std::expected<int, std::string> run_standalone(std::string_view subcommand, const std::vector<std::string>& args) {
  auto parsed = parse_standalone_options(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The runner resolves the server and runtime folders itself, but a staged world must be
  // named in full (the runner applies it as a host's request would have it), and Java is
  // checked by its full path and run from the server's folder.
  for (std::optional<std::string>* path : {&parsed->import_folder, &parsed->java}) {
    if (*path) *path = from_current_folder(**path).string();
  }
  int signal_status = 0;
  auto done = run_standalone_steps(subcommand, *parsed, signal_status);
  if (!done && signal_status != 0) {
    (void)supervisor::write_all(2, fmt::format("{}\n", done.error()));
    return signal_status;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return 0;
}

}  // namespace vantrel::game::cli
