// Finding and driving the compiled-in game extensions: the lookups by name, the start
// step that prepares a run's extension, the local access of a run, the secret outputs,
// the stop step, and the answers about an extension's sign-in.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/process_engine/stop_plan.hpp"

namespace vantrel::game::extensions {

// Shown for any unexpected failure of extension code during a start.
inline constexpr std::string_view kExtensionProblemMessage =
    "Vantrel hit a problem getting this game ready. Try starting it again.";

// extension_failed with kExtensionProblemMessage.
[[nodiscard]] RunnerError extension_problem();

struct FoundExtension {
  std::shared_ptr<const GameExtension> extension;
  const ExtensionSpec* spec = nullptr;
};

using core::extensions::extension_by_name;

// The extension object and spec of that name, made afresh; none when this build has no
// extension of that name.
[[nodiscard]] std::optional<FoundExtension> find_extension(std::string_view name);

// The names of the extension objects compiled into this build, in registry order: the
// order of the built-in specs.
[[nodiscard]] std::vector<std::string> builtin_extension_names();

// <parent of runtimeRoot>/extensions/<name>; a root without a parent ("/") is used whole.
[[nodiscard]] std::filesystem::path extension_store_folder(const std::filesystem::path& runtime_root,
                                                           std::string_view name);

// What `prepare_extension` is given by the job.
struct ExtensionStart {
  const core::descriptor::GameDescriptor& descriptor;
  std::string_view server_id;
  const std::filesystem::path& runtime_root;
  const std::filesystem::path& server_folder;
  std::shared_ptr<std::atomic<bool>> stop;
  protocol::EventSink sink;
  std::shared_ptr<runner::PromptSlot> open_prompt;
};

// None when the descriptor names no extension. Refused as descriptor_invalid for an
// extension this build lacks, with the extension's own error, or as extension_failed
// when the extension's code failed unexpectedly or handed back an undeclared output.
[[nodiscard]] std::expected<std::optional<ExtensionRun>, RunnerError> prepare_extension(const ExtensionStart& start);

namespace detail {
// The preparation of a start once its extension has been found; `found` stands in for
// the registry's answer, so tests can hand in an extension of their own.
[[nodiscard]] std::expected<ExtensionRun, RunnerError> prepare_found_extension(const FoundExtension& found,
                                                                               const ExtensionStart& start);

// For tests that drive whole runs with an extension of their own: while a scope lives,
// find_extension also finds `found` under its `ExtensionSpec` name, when no built-in extension
// has that name. The program itself never makes one; the feature list and descriptor
// validation know the built-in extensions only. One scope at a time.
class ExtraExtensionScope {
 public:
  explicit ExtraExtensionScope(FoundExtension found);
  ~ExtraExtensionScope();
  ExtraExtensionScope(const ExtraExtensionScope&) = delete;
  ExtraExtensionScope& operator=(const ExtraExtensionScope&) = delete;
};
}  // namespace detail

// The ExtensionSpec's local access for one run: each named port that the descriptor declares as
// a TCP port kept on loopback and that has a number in `port_numbers`, and each named
// secret, which must be among `secrets` and not empty (else descriptor_invalid).
[[nodiscard]] std::expected<ResolvedAccess, RunnerError> resolve_local_access(
    const LocalAccess& access, const std::vector<core::descriptor::Port>& declared_ports,
    const std::map<std::string, std::uint16_t>& port_numbers, const std::map<std::string, std::string>& secrets);

// The non-empty values of the outputs that the ExtensionSpec marks secret, in name order.
[[nodiscard]] std::vector<std::string> extension_secret_outputs(const ExtensionRun& run);

// The `extension` step of the stop plan, when the descriptor stops the server through
// its extension and the extension can; none otherwise. A refusal of the local access is
// returned.
[[nodiscard]] std::expected<std::optional<supervisor::ExtensionStopStep>, RunnerError> extension_stop_closure(
    const ExtensionRun& run, const core::descriptor::GameDescriptor& descriptor,
    const std::map<std::string, std::uint16_t>& port_numbers, const std::map<std::string, std::string>& secrets);

[[nodiscard]] SignInStore sign_in_store_context(const ExtensionSpec& spec, const std::filesystem::path& runtime_root);

// requires_unmet: this build has no extension called `name`.
[[nodiscard]] RunnerError extension_not_included(std::string_view name);

// The `extension-status` answer, or requires_unmet for an extension this build lacks.
[[nodiscard]] std::expected<protocol::event::ExtensionStatus, RunnerError> extension_status(
    std::string_view name, const std::filesystem::path& runtime_root, std::optional<std::string> req_id);

// A line of the extension framework's own in a server's console.
[[nodiscard]] protocol::event::ServerLog host_tagged_message(std::string_view server_id, std::string text);

// What an extension returns when the job's stop flag ends a wait during `prepare`.
[[nodiscard]] RunnerError start_cancelled_error();

}  // namespace vantrel::game::extensions
