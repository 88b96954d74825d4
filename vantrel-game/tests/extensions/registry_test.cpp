#include "game/extensions/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/event_collector.hpp"

namespace vantrel::game::extensions {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using runner::RunnerErrorCode;

core::descriptor::GameDescriptor game_with_extension(std::optional<std::string> name, Value config = Value()) {
  core::descriptor::GameDescriptor descriptor;
  descriptor.id = "game";
  descriptor.name = "Some Game";
  if (name) descriptor.extension = core::descriptor::Extension{.name = *name, .config = std::move(config)};
  return descriptor;
}

std::expected<std::optional<ExtensionRun>, RunnerError> prepare(const core::descriptor::GameDescriptor& descriptor,
                                                                const protocol::EventSink& sink) {
  return prepare_extension(ExtensionStart{
      .descriptor = descriptor,
      .server_id = "srv",
      .runtime_root = "/data/runtimes",
      .server_folder = "/data/servers/srv",
      .stop = std::make_shared<std::atomic<bool>>(false),
      .sink = sink,
      .open_prompt = std::make_shared<runner::PromptSlot>(),
  });
}

TEST(FindExtension, KnowsExactlyTheBuiltInNames) {
  for (const char* name : {"hytale", "palworld"}) {
    auto found = find_extension(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(found->extension->name(), name);
    EXPECT_EQ(found->spec->name, name);
  }
  for (const char* name : {"Hytale", "PALWORLD", "palworld ", "", "minecraft"}) {
    EXPECT_FALSE(find_extension(name).has_value()) << name;
  }
}

TEST(ExtensionStoreFolder, LiesBesideTheRuntimeRoot) {
  EXPECT_EQ(extension_store_folder("/a/b/runtimes", "hytale"), fs::path("/a/b/extensions/hytale"));
  EXPECT_EQ(extension_store_folder("/a/b/runtimes/", "hytale"), fs::path("/a/b/extensions/hytale"));
  EXPECT_EQ(extension_store_folder("/", "hytale"), fs::path("/extensions/hytale"));
  const SignInStore store = sign_in_store_context(*extension_by_name("palworld"), "/a/b/runtimes");
  EXPECT_EQ(store.folder, fs::path("/a/b/extensions/palworld"));
  EXPECT_EQ(store.purpose, "palworld");
}

TEST(PrepareExtension, AStartWithoutOrWithAnUnknownExtension) {
  testing::EventCollector events;
  auto none = prepare(game_with_extension(std::nullopt), events.sink());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(prepare(game_with_extension("Palworld"), events.sink()),
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                        "This game needs a part of Vantrel called \"Palworld\" that this version does "
                                        "not have. Updating Vantrel should fix it."}));
  EXPECT_TRUE(events.events().empty());
}

TEST(PrepareExtension, APalworldRunHasNoOutputsAndAnIdleWatcher) {
  testing::EventCollector events;
  const Value config = Value{{"restPort", "rest"}};
  auto run = prepare(game_with_extension("palworld", config), events.sink());
  ASSERT_TRUE(run.has_value() && run->has_value());
  const ExtensionRun& palworld = **run;
  EXPECT_EQ(palworld.name, "palworld");
  EXPECT_EQ(palworld.server_id, "srv");
  EXPECT_EQ(palworld.store_folder, fs::path("/data/extensions/palworld"));
  EXPECT_EQ(palworld.server_record_path, fs::path("/data/servers/srv/.vantrel/extensions/palworld.json"));
  EXPECT_EQ(palworld.config.get(), config);
  EXPECT_TRUE(palworld.outputs.empty());
  ASSERT_NE(palworld.watcher, nullptr);
  ASSERT_NE(palworld.watcher->watcher, nullptr);
  EXPECT_TRUE(palworld.watcher->watcher->on_console_line("anything", "stdout").empty());
  EXPECT_FALSE(palworld.disabled->load());
  EXPECT_FALSE(palworld.error->error.has_value());
  EXPECT_TRUE(events.events().empty());
}

TEST(PrepareExtension, HytaleWarnsAboutTheUnsealedSignInBeforePreparing) {
  testing::EventCollector events;
  auto run = prepare(game_with_extension("hytale"), events.sink());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code, RunnerErrorCode::extension_failed);
  const std::vector<protocol::Event> sent = events.events();
  ASSERT_EQ(sent.size(), 1u);
  const auto* progress = std::get_if<protocol::event::FetchProgress>(&sent[0]);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->server_id, "srv");
  EXPECT_EQ(progress->phase, "extension");
  EXPECT_FALSE(progress->received.has_value());
  EXPECT_EQ(progress->message,
            "No system keyring was found, so your Some Game sign-in is not kept on this computer: you will sign in "
            "again the next time this server starts. To keep it, install GNOME Keyring or KWallet and restart Vantrel "
            "Desktop.");
}

// An extension whose preparation is told by the test: throw, or hand back outputs.
class ScriptedExtension final : public GameExtension {
 public:
  explicit ScriptedExtension(std::optional<std::map<std::string, std::string>> outputs)
      : outputs_(std::move(outputs)) {}
  [[nodiscard]] std::string_view name() const override { return "hytale"; }
  [[nodiscard]] std::expected<PreparedExtension, RunnerError> prepare(const ExtensionContext& context) const override {
    seen_store = context.store_folder;
    if (!outputs_) throw std::runtime_error("extension bug");
    return PreparedExtension{.outputs = *outputs_, .watcher = nullptr};
  }
  [[nodiscard]] std::expected<void, RunnerError> forget(const SignInStore&) const override { return {}; }
  [[nodiscard]] ExtensionStatus status(const SignInStore&) const override { return {}; }
  [[nodiscard]] std::expected<void, RunnerError> stop(const StopContext&) const override { return {}; }
  [[nodiscard]] std::expected<bool, RunnerError> ready(const AccessContext&) const override { return true; }
  [[nodiscard]] std::expected<std::vector<protocol::PlayerEntry>, RunnerError> players(
      const AccessContext&) const override {
    return std::vector<protocol::PlayerEntry>{};
  }
  mutable fs::path seen_store;

 private:
  std::optional<std::map<std::string, std::string>> outputs_;
};

TEST(PrepareExtension, AFailingOrOverreachingExtensionNeverStartsTheServer) {
  testing::EventCollector events;
  const auto game = game_with_extension("hytale");
  auto start = [&](std::optional<std::map<std::string, std::string>> outputs) {
    auto extension = std::make_shared<ScriptedExtension>(std::move(outputs));
    auto run =
        detail::prepare_found_extension(FoundExtension{.extension = extension, .spec = extension_by_name("hytale")},
                                        ExtensionStart{
                                            .descriptor = game,
                                            .server_id = "srv",
                                            .runtime_root = "/data/runtimes",
                                            .server_folder = "/data/servers/srv",
                                            .stop = std::make_shared<std::atomic<bool>>(false),
                                            .sink = events.sink(),
                                            .open_prompt = std::make_shared<runner::PromptSlot>(),
                                        });
    EXPECT_EQ(extension->seen_store, fs::path("/data/extensions/hytale"));
    return run;
  };
  const RunnerError kProblem{RunnerErrorCode::extension_failed,
                             "Vantrel hit a problem getting this game ready. Try starting it again."};

  auto thrown = start(std::nullopt);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), kProblem);
  auto undeclared = start(std::map<std::string, std::string>{{"ownerUuid", "o"}, {"sneaky", "x"}});
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error(), kProblem);

  auto declared = start(std::map<std::string, std::string>{{"ownerUuid", "o"}, {"sessionToken", "t"}});
  ASSERT_TRUE(declared.has_value()) << declared.error().message;
  EXPECT_EQ(declared->outputs.at("sessionToken"), "t");
  ASSERT_NE(declared->watcher->watcher, nullptr) << "an extension without a watcher gets an idle one";
  EXPECT_EQ(extension_secret_outputs(*declared), std::vector<std::string>{"t"});
}

TEST(ResolveLocalAccess, CountsPrivateTcpPortsAndRequiresEverySecret) {
  using core::descriptor::Port;
  using core::descriptor::PortProto;
  const std::vector<Port> declared = {
      {.name = "rest", .proto = PortProto::tcp, .port = 8212, .expose = false, .service = {}},
      {.name = "game", .proto = PortProto::udp, .port = 8211, .expose = false, .service = {}},
      {.name = "public", .proto = PortProto::tcp, .port = 8213, .expose = true, .service = {}},
  };
  const std::map<std::string, std::uint16_t> numbers = {{"rest", 18212}, {"game", 8211}, {"public", 8213}};
  const LocalAccess access{.ports = {"rest", "game", "public", "undeclared"}, .secrets = {"admin"}};

  auto resolved = resolve_local_access(access, declared, numbers, {{"admin", "pw"}, {"other", "x"}});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, (ResolvedAccess{.ports = {{"rest", 18212}}, .secrets = {{"admin", "pw"}}}));

  const RunnerError kNoPassword{RunnerErrorCode::descriptor_invalid,
                                "The host has not provided the password for the server's admin API."};
  EXPECT_EQ(resolve_local_access(access, declared, numbers, {}), std::unexpected(kNoPassword));
  EXPECT_EQ(resolve_local_access(access, declared, numbers, {{"admin", ""}}), std::unexpected(kNoPassword));
}

TEST(ExtensionSecretOutputs, AreTheNonEmptyValuesTheSpecMarksSecret) {
  ExtensionRun run;
  run.spec = extension_by_name("hytale");
  run.outputs = {{"identityToken", ""}, {"ownerUuid", "owner-1"}, {"sessionToken", "session-secret"}};
  EXPECT_EQ(extension_secret_outputs(run), std::vector<std::string>{"session-secret"});
}

// What the process engine lends a stop routine.
class RecordingStopHooks final : public supervisor::StopHookContext {
 public:
  void report(std::string_view text) override { said.emplace_back(text); }
  [[nodiscard]] bool expired() const override { return false; }
  std::vector<std::string> said;
};

TEST(ExtensionStopClosure, OnlyAStoppingExtensionThatTheDescriptorNamesGetsAStep) {
  testing::EventCollector events;
  auto game = game_with_extension("palworld", Value{{"restPort", "rest"}, {"adminSecret", "admin"}});
  game.ports = {
      {.name = "rest", .proto = core::descriptor::PortProto::tcp, .port = 8212, .expose = false, .service = {}}};
  auto run = prepare(game, events.sink());
  ASSERT_TRUE(run.has_value() && run->has_value());
  const std::map<std::string, std::uint16_t> ports = {{"rest", 8212}};
  const std::map<std::string, std::string> secrets = {{"admin", "pw"}};

  game.stop.via = core::descriptor::StopVia::console;
  auto by_console = extension_stop_closure(**run, game, ports, secrets);
  ASSERT_TRUE(by_console.has_value());
  EXPECT_FALSE(by_console->has_value());

  game.stop.via = core::descriptor::StopVia::extension;
  EXPECT_EQ(extension_stop_closure(**run, game, ports, {}),
            std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid,
                                        "The host has not provided the password for the server's admin API."}));
  auto step = extension_stop_closure(**run, game, ports, secrets);
  ASSERT_TRUE(step.has_value() && step->has_value());
  EXPECT_EQ((*step)->label, "the palworld extension");
  ASSERT_NE((*step)->hook, nullptr);
  // The routine calls the extension's stop; its refusal becomes the step's failure text.
  RecordingStopHooks hooks;
  auto stopped = (*step)->hook->run(hooks);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_FALSE(stopped.error().empty());

  // Hytale cannot stop a server: no step even when the descriptor asks for one.
  (*run)->spec = extension_by_name("hytale");
  auto hytale = extension_stop_closure(**run, game, ports, secrets);
  ASSERT_TRUE(hytale.has_value());
  EXPECT_FALSE(hytale->has_value());
}

TEST(ExtensionStatus, AnswersForBuiltInExtensionsOnly) {
  auto palworld = extension_status("palworld", "/data/runtimes", "req-1");
  ASSERT_TRUE(palworld.has_value());
  EXPECT_EQ(*palworld, (protocol::event::ExtensionStatus{.extension = "palworld", .req_id = "req-1"}));
  EXPECT_EQ(protocol::format_event_line(*palworld),
            "{\"event\":\"extension-status\",\"extension\":\"palworld\",\"reqId\":\"req-1\"}\n");
  EXPECT_EQ(extension_status("Hytale", "/data/runtimes", std::nullopt),
            std::unexpected(
                RunnerError{RunnerErrorCode::requires_unmet, "This version of Vantrel does not include \"Hytale\"."}));
}

TEST(HostTaggedMessage, IsAHostLineOfTheServersConsole) {
  EXPECT_EQ(host_tagged_message("srv", "Signing in..."),
            (protocol::event::ServerLog{.server_id = "srv", .line = "Signing in...", .stream = "host"}));
  EXPECT_EQ(start_cancelled_error(), (RunnerError{RunnerErrorCode::extension_failed, "The start was cancelled."}));
}

}  // namespace
}  // namespace vantrel::game::extensions
