#include "support/test_extension.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace vantrel::game::testing {

namespace {

// Sign-in links may go to vendor.test and its sub-domains.
std::vector<std::string> test_vendor_hosts(const core::json::Value& /*config*/) { return {"vendor.test"}; }

// Lines beginning "hidden " are kept out of the console.
bool test_hides_line(std::string_view line) { return line.starts_with("hidden "); }

}  // namespace

struct TestExtensionScope::Shared {
  TestExtensionScript script;
  extensions::ExtensionSpec spec;
  mutable std::mutex lock;  // guards log
  std::condition_variable changed;
  TestExtensionLog log;

  template <class F>
  void record(F&& change) {
    std::lock_guard guard(lock);
    change(log);
    changed.notify_all();
  }
};

namespace {

class TestWatcher final : public extensions::ExtensionWatcher {
 public:
  explicit TestWatcher(std::shared_ptr<TestExtensionScope::Shared> shared) : shared_(std::move(shared)) {}

  std::vector<extensions::WatchAction> on_console_line(std::string_view line, std::string_view stream) override {
    shared_->record(
        [&](TestExtensionLog& log) { log.lines.push_back(std::string(stream) + ": " + std::string(line)); });
    if (!shared_->script.on_line) return {};
    return shared_->script.on_line(line);
  }

  std::vector<extensions::WatchAction> on_ready(bool flag) override {
    shared_->record([&](TestExtensionLog& log) { log.ready_flags.push_back(flag); });
    if (!shared_->script.on_ready) return {};
    return shared_->script.on_ready(flag);
  }

  void on_server_stopped(const extensions::ExtensionContext& context, bool failed) override {
    if (shared_->script.on_stopped) shared_->script.on_stopped(context, failed);
    shared_->record([&](TestExtensionLog& log) {
      log.stopped_flags.push_back(failed);
      log.stopped_at = std::chrono::steady_clock::now();
    });
  }

 private:
  std::shared_ptr<TestExtensionScope::Shared> shared_;
};

class TestExtension final : public extensions::GameExtension {
 public:
  explicit TestExtension(std::shared_ptr<TestExtensionScope::Shared> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] std::string_view name() const override { return "x"; }
  [[nodiscard]] std::expected<extensions::PreparedExtension, extensions::RunnerError> prepare(
      const extensions::ExtensionContext& /*context*/) const override {
    return extensions::PreparedExtension{.outputs = {}, .watcher = std::make_unique<TestWatcher>(shared_)};
  }
  [[nodiscard]] std::expected<void, extensions::RunnerError> forget(
      const extensions::SignInStore& /*store*/) const override {
    return {};
  }
  [[nodiscard]] extensions::ExtensionStatus status(const extensions::SignInStore& /*store*/) const override {
    return {};
  }
  [[nodiscard]] std::expected<void, extensions::RunnerError> stop(
      const extensions::StopContext& /*context*/) const override {
    return std::unexpected(extensions::RunnerError{runner::RunnerErrorCode::extension_failed, "no stop"});
  }
  [[nodiscard]] std::expected<bool, extensions::RunnerError> ready(
      const extensions::AccessContext& context) const override {
    shared_->record([](TestExtensionLog& log) { log.ready_calls.push_back(std::chrono::steady_clock::now()); });
    if (!shared_->script.ready) return false;
    return shared_->script.ready(context);
  }
  [[nodiscard]] std::expected<std::vector<protocol::PlayerEntry>, extensions::RunnerError> players(
      const extensions::AccessContext& /*context*/) const override {
    return std::unexpected(extensions::RunnerError{runner::RunnerErrorCode::extension_failed, "no players"});
  }

 private:
  std::shared_ptr<TestExtensionScope::Shared> shared_;
};

}  // namespace

TestExtensionScope::TestExtensionScope(TestExtensionScript script, bool answers_ready)
    : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  shared_->spec = extensions::ExtensionSpec{
      .name = "x",
      .outputs = {},
      .validate = nullptr,
      .vendor_hosts = test_vendor_hosts,
      .settings_schema = nullptr,
      .hides_line = test_hides_line,
      .local_access = core::extensions::no_local_access,
      .stops_server = false,
      .answers_ready = answers_ready,
      .lists_players = false,
  };
  registered_ = std::make_unique<extensions::detail::ExtraExtensionScope>(found());
}

TestExtensionScope::~TestExtensionScope() = default;

TestExtensionLog TestExtensionScope::log() const {
  std::lock_guard guard(shared_->lock);
  return shared_->log;
}

bool TestExtensionScope::wait_until(const std::function<bool(const TestExtensionLog&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock guard(shared_->lock);
  return shared_->changed.wait_for(guard, timeout, [&] { return done(shared_->log); });
}

const extensions::ExtensionSpec& TestExtensionScope::spec() const { return shared_->spec; }

extensions::FoundExtension TestExtensionScope::found() const {
  return extensions::FoundExtension{.extension = std::make_shared<const TestExtension>(shared_),
                                    .spec = &shared_->spec};
}

extensions::ExtensionRun TestExtensionScope::prepared_run(const protocol::EventSink& sink) const {
  const core::descriptor::GameDescriptor descriptor = with_test_extension({});
  auto run =
      extensions::detail::prepare_found_extension(found(), extensions::ExtensionStart{
                                                               .descriptor = descriptor,
                                                               .server_id = "srv-x",
                                                               .runtime_root = "/data/runtimes",
                                                               .server_folder = "/data/servers/srv-x",
                                                               .stop = std::make_shared<std::atomic<bool>>(false),
                                                               .sink = sink,
                                                               .open_prompt = std::make_shared<runner::PromptSlot>(),
                                                           });
  if (!run) throw std::runtime_error("the test extension did not prepare: " + run.error().message);
  return std::move(*run);
}

core::descriptor::GameDescriptor with_test_extension(core::descriptor::GameDescriptor descriptor) {
  descriptor.extension = core::descriptor::Extension{.name = "x", .config = core::json::Value::object()};
  return descriptor;
}

}  // namespace vantrel::game::testing
