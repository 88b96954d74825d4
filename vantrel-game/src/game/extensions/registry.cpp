#include "game/extensions/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/engine/extensions/seal_key.hpp"
#include "game/extensions/builtin_extensions.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::extensions {

using runner::RunnerErrorCode;

namespace {

// The extension's stop routine, run by the process engine on its stop-hook thread. It
// owns copies of everything it needs, since the run may be gone when it is called.
class ExtensionStopHook final : public supervisor::StopHook {
 public:
  ExtensionStopHook(std::shared_ptr<const GameExtension> extension, std::string name, core::json::Box config,
                    std::string server_id, ResolvedAccess access)
      : extension_(std::move(extension)),
        name_(std::move(name)),
        config_(std::move(config)),
        server_id_(std::move(server_id)),
        access_(std::move(access)) {}

  [[nodiscard]] std::expected<void, std::string> run(supervisor::StopHookContext& hooks) override {
    const StopContext context{
        .extension_name = name_,
        .config = config_,
        .server_id = server_id_,
        .access = access_,
        .give_up = [&hooks] { return hooks.expired(); },
        .say = [&hooks](std::string_view text) { hooks.report(text); },
    };
    if (auto stopped = extension_->stop(context); !stopped) return std::unexpected(std::move(stopped.error().message));
    return {};
  }

 private:
  std::shared_ptr<const GameExtension> extension_;
  std::string name_;
  core::json::Box config_;
  std::string server_id_;
  ResolvedAccess access_;
};

}  // namespace

RunnerError extension_problem() {
  return RunnerError{RunnerErrorCode::extension_failed, std::string(kExtensionProblemMessage)};
}

RunnerError extension_not_included(std::string_view name) {
  return RunnerError{RunnerErrorCode::requires_unmet,
                     fmt::format("This version of Vantrel does not include \"{}\".", name)};
}

namespace {

// The registry: every extension object of this build, made afresh, in registry order.
std::array<std::shared_ptr<const GameExtension>, 2> registry_extension_objects() {
  return {
      std::make_shared<const HytaleExtension>(),
      std::make_shared<const PalworldExtension>(),
  };
}

// The extension a test scope added; empty in the program.
struct ExtraExtension {
  std::mutex lock;  // guards found
  std::optional<FoundExtension> found;
};

ExtraExtension& extra_extension() {
  static ExtraExtension extra;
  return extra;
}

std::optional<FoundExtension> find_extra_extension(std::string_view name) {
  ExtraExtension& extra = extra_extension();
  std::lock_guard guard(extra.lock);
  if (extra.found && extra.found->spec != nullptr && extra.found->spec->name == name &&
      extra.found->extension->name() == name) {
    return extra.found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FoundExtension> find_extension(std::string_view name) {
  const ExtensionSpec* spec = extension_by_name(name);
  if (spec == nullptr) return find_extra_extension(name);
  for (const auto& object : registry_extension_objects()) {
    if (object->name() == name) return FoundExtension{.extension = object, .spec = spec};
  }
  return std::nullopt;
}

std::vector<std::string> builtin_extension_names() {
  std::vector<std::string> names;
  for (const auto& object : registry_extension_objects()) names.emplace_back(object->name());
  return names;
}

std::filesystem::path extension_store_folder(const std::filesystem::path& runtime_root, std::string_view name) {
  // "The path without its last component": trailing separators are not a component.
  std::string root = runtime_root.string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  const std::filesystem::path trimmed(root);
  std::filesystem::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  return parent / "extensions" / std::string(name);
}

std::expected<std::optional<ExtensionRun>, RunnerError> prepare_extension(const ExtensionStart& start) {
  if (!start.descriptor.extension) return std::nullopt;
  const std::string& name = start.descriptor.extension->name;
  std::optional<FoundExtension> found = find_extension(name);
  if (!found) {
    return std::unexpected(
        RunnerError{RunnerErrorCode::descriptor_invalid,
                    fmt::format("This game needs a part of Vantrel called \"{}\" that this version does not have. "
                                "Updating Vantrel should fix it.",
                                name)});
  }
  auto run = detail::prepare_found_extension(*found, start);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(*run);
}

namespace detail {

std::expected<ExtensionRun, RunnerError> prepare_found_extension(const FoundExtension& found,
                                                                 const ExtensionStart& start) {
  const std::string& name = start.descriptor.extension->name;
  const ExtensionSpec& spec = *found.spec;
  core::json::Box config = start.descriptor.extension->config;

  ExtensionContext context{
      .store_folder = extension_store_folder(start.runtime_root, name),
      .purpose = name,
      .server_record_path = start.server_folder / ".vantrel" / "extensions" / (name + ".json"),
      .vendor_hosts = spec.vendor_hosts(config.get()),
      .spec = &spec,
      .config = config,
      .descriptor = start.descriptor,
      .server_id = std::string(start.server_id),
      .stop = start.stop,
      .sink = start.sink,
      .open_prompt = start.open_prompt,
  };

  // Without a key the sign-in store keeps a sign-in in this process only; say so.
  if (name == "hytale" && !core::extensions::seal_key_installed()) {
    start.sink(protocol::event::FetchProgress{
        .server_id = std::string(start.server_id),
        .phase = "extension",
        .message = fmt::format(
            "No system keyring was found, so your {} sign-in is not kept on this computer: you will sign in again "
            "the next time this server starts. To keep it, install GNOME Keyring or KWallet and restart Vantrel "
            "Desktop.",
            start.descriptor.name),
    });
  }

  std::expected<PreparedExtension, RunnerError> prepared = std::unexpected(extension_problem());
  try {
    prepared = found.extension->prepare(context);
  } catch (...) {
    supervisor::log("The \"{}\" extension panicked while preparing a start.", name);
    return std::unexpected(extension_problem());
  }
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  for (const auto& [output, value] : prepared->outputs) {
    const bool declared = std::ranges::any_of(
        spec.outputs, [&output](const core::extensions::OutputSpec& o) { return o.name == output; });
    if (!declared) {
      supervisor::log("The \"{}\" extension supplied \"{}\", which its spec does not declare.", name, output);
      return std::unexpected(extension_problem());
    }
  }
  if (!prepared->watcher) prepared->watcher = std::make_unique<IdleWatcher>();

  auto watcher = std::make_shared<WatcherSlot>();
  watcher->watcher = std::move(prepared->watcher);
  return ExtensionRun{
      .watch_thread = std::nullopt,
      .watch_sender = std::nullopt,
      .server_id = std::string(start.server_id),
      .store_folder = std::move(context.store_folder),
      .name = name,
      .server_record_path = std::move(context.server_record_path),
      .vendor_hosts = std::move(context.vendor_hosts),
      .config = std::move(config),
      .spec = &spec,
      .watcher = std::move(watcher),
      .disabled = std::make_shared<std::atomic<bool>>(false),
      .error = std::make_shared<ExtensionErrorSlot>(),
      .outputs = std::move(prepared->outputs),
      .actions_dropped = std::make_shared<std::atomic<bool>>(false),
  };
}

ExtraExtensionScope::ExtraExtensionScope(FoundExtension found) {
  ExtraExtension& extra = extra_extension();
  std::lock_guard guard(extra.lock);
  extra.found = std::move(found);
}

ExtraExtensionScope::~ExtraExtensionScope() {
  ExtraExtension& extra = extra_extension();
  std::lock_guard guard(extra.lock);
  extra.found.reset();
}

}  // namespace detail

std::expected<ResolvedAccess, RunnerError> resolve_local_access(
    const LocalAccess& access, const std::vector<core::descriptor::Port>& declared_ports,
    const std::map<std::string, std::uint16_t>& port_numbers, const std::map<std::string, std::string>& secrets) {
  ResolvedAccess resolved;
  for (const std::string& name : access.ports) {
    const bool private_tcp = std::ranges::any_of(declared_ports, [&name](const core::descriptor::Port& port) {
      return port.name == name && port.proto == core::descriptor::PortProto::tcp && !port.expose;
    });
    auto number = port_numbers.find(name);
    if (private_tcp && number != port_numbers.end()) resolved.ports[name] = number->second;
  }
  for (const std::string& name : access.secrets) {
    auto value = secrets.find(name);
    if (value == secrets.end() || value->second.empty()) {
      return std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                         "The host has not provided the password for the server's admin API."});
    }
    resolved.secrets[name] = value->second;
  }
  return resolved;
}

std::vector<std::string> extension_secret_outputs(const ExtensionRun& run) {
  std::vector<std::string> secrets;
  if (run.spec == nullptr) return secrets;
  for (const auto& [name, value] : run.outputs) {
    if (value.empty()) continue;
    const bool secret = std::ranges::any_of(
        run.spec->outputs, [&name](const core::extensions::OutputSpec& o) { return o.name == name && o.secret; });
    if (secret) secrets.push_back(value);
  }
  return secrets;
}

std::expected<std::optional<supervisor::ExtensionStopStep>, RunnerError> extension_stop_closure(
    const ExtensionRun& run, const core::descriptor::GameDescriptor& descriptor,
    const std::map<std::string, std::uint16_t>& port_numbers, const std::map<std::string, std::string>& secrets) {
  if (run.spec == nullptr || descriptor.stop.via != core::descriptor::StopVia::extension || !run.spec->stops_server) {
    return std::nullopt;
  }
  std::optional<FoundExtension> found = find_extension(run.spec->name);
  if (!found) return std::nullopt;
  auto access = resolve_local_access(run.spec->local_access(run.config.get()), descriptor.ports, port_numbers, secrets);
  if (!access) return std::unexpected(std::move(access.error()));
  return supervisor::ExtensionStopStep{
      .label = fmt::format("the {} extension", run.spec->name),
      .hook = std::make_shared<ExtensionStopHook>(std::move(found->extension), std::string(run.spec->name), run.config,
                                                  run.server_id, std::move(*access)),
  };
}

SignInStore sign_in_store_context(const ExtensionSpec& spec, const std::filesystem::path& runtime_root) {
  return SignInStore{
      .folder = extension_store_folder(runtime_root, spec.name),
      .purpose = std::string(spec.name),
      .spec = &spec,
  };
}

std::expected<protocol::event::ExtensionStatus, RunnerError> extension_status(std::string_view name,
                                                                              const std::filesystem::path& runtime_root,
                                                                              std::optional<std::string> req_id) {
  std::optional<FoundExtension> found = find_extension(name);
  if (!found) return std::unexpected(extension_not_included(name));
  ExtensionStatus status;
  try {
    status = found->extension->status(sign_in_store_context(*found->spec, runtime_root));
  } catch (...) {
    status = {};
  }
  return protocol::event::ExtensionStatus{
      .extension = std::string(name),
      .signed_in = status.signed_in,
      .account = std::move(status.account),
      .lapsed = status.lapsed,
      .req_id = std::move(req_id),
  };
}

protocol::event::ServerLog host_tagged_message(std::string_view server_id, std::string text) {
  return protocol::event::ServerLog{.server_id = std::string(server_id), .line = std::move(text), .stream = "host"};
}

RunnerError start_cancelled_error() {
  return RunnerError{RunnerErrorCode::extension_failed, "The start was cancelled."};
}

}  // namespace vantrel::game::extensions
