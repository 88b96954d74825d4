#include "support/server_job_harness.hpp"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::testing {

namespace fs = std::filesystem;

core::json::Value fixture_game_descriptor(const FixtureGame& game) {
  nlohmann::json args = nlohmann::json::array();
  if (game.listens) args = {"--tcp", "{port:game}"};
  for (const auto& arg : game.args) args.push_back(arg);
  nlohmann::json runtime = {{"source", "direct"},
                            {"url", game.url.value_or("https://files.example.test/fixture/server.zip")},
                            {"sha256", game.sha256.value_or(std::string(64, 'a'))},
                            {"extract", "zip"}};
  nlohmann::json value = {
      {"schema", 0},
      {"id", game.id},
      {"name", "Fixture Game"},
      {"hosts", {"linux-x64"}},
      {"licence",
       {{"name", "Fixture Terms"},
        {"url", "https://files.example.test/terms"},
        {"acceptVia", {{"file", "eula.txt"}, {"contents", "eula=true\n"}}}}},
      {"settings",
       {{{"key", "maxPlayers"}, {"type", "int"}, {"label", "Player slots"}, {"default", 8}, {"min", 1}, {"max", 64}},
        {{"key", "motd"}, {"label", "Message of the day"}, {"default", "Welcome to {serverName}!"}}}},
      {"platforms", {{"linux-x64", {{"runtime", runtime}, {"launch", {{"exe", "bin/server"}, {"args", args}}}}}}},
      {"ready", {{"marker", game.ready_marker}, {"timeoutMs", game.ready_timeout_ms}}},
      {"console", {{"via", "stdin"}}},
      {"stop", {{"via", "console"}, {"command", "stop"}, {"graceMs", game.stop_grace_ms}}},
      {"ports", {{{"name", "game"}, {"proto", "tcp"}, {"port", game.port}, {"expose", false}}}},
      {"config",
       {{{"file", "server.cfg"},
         {"format", "properties"},
         {"keys",
          {{"max-players", "{setting:maxPlayers}"},
           {"motd", "{setting:motd}"},
           {"admin-password", "{secret:adminPassword}"}}}}}},
  };
  if (game.save_mount) value["saves"] = {{"mounts", {{{"runtime", "Saves"}, {"server", "world"}}}}};
  return core::json::Value(value);
}

core::json::Value fixture_start_request(std::string_view server_id, const FixtureGame& game,
                                        const std::filesystem::path& server_dir,
                                        const std::filesystem::path& runtime_root) {
  return core::json::Value{{"cmd", "start"},
                           {"serverId", std::string(server_id)},
                           {"descriptor", fixture_game_descriptor(game)},
                           {"serverDir", server_dir.string()},
                           {"runtimeRoot", runtime_root.string()},
                           {"serverName", "Test"},
                           {"licenceAccepted", true},
                           {"runtimeFetched", true},
                           {"secrets", {{"adminPassword", "open-sesame"}}}};
}

core::descriptor::GameDescriptor admitted_descriptor(const core::json::Value& value) {
  auto admitted = runner::check_descriptor_for_host(value, true, runner::kHostPlatform);
  if (!admitted) throw std::runtime_error("the fixture descriptor is refused: " + admitted.error().message);
  return std::move(*admitted);
}

std::string fixture_server_script() {
  return "#!/bin/sh\nexec '" + test::test_program("fixture_game_server") + "' \"$@\"\n";
}

void install_fixture_runtime(const fs::path& runtime_root, std::string_view id) {
  const fs::path folder = runtime_root / id;
  fs::create_directories(folder / "bin");
  test::write_file(folder / "bin" / "server", fixture_server_script());
  ::chmod((folder / "bin" / "server").c_str(), 0755);
  test::write_file(folder / ".vantrel-build", "fixture-build\n");
}

void write_fixture_archive(const fs::path& zip) {
  test::write_zip(zip, std::vector{test::ZipEntry::folder("bin/"),
                                   test::ZipEntry::file("bin/server", fixture_server_script(), 0100755)});
}

ArchiveServer::ArchiveServer(const fs::path& zip, std::optional<std::uint64_t> stall_after) {
  write_fixture_archive(zip);
  test::FixtureBody body = test::FixtureBody::text(test::read_file(zip));
  files.route("/fixture/server.zip", [body, stall_after](const test::FixtureRequest& r) {
    test::FixtureReply reply = test::ranged_reply(body, r);
    reply.stall_after = stall_after;
    return reply;
  });
  game.url = files.url("/fixture/server.zip", "files.example.test");
  game.sha256 = *supervisor::file_sha256_hex(zip);
}

JobRun::JobRun(core::descriptor::GameDescriptor descriptor, runner::JobRequest request) {
  std::string server_id = std::visit([](const auto& r) { return r.server_id; }, request);
  context_.emplace(runner::JobContext{
      .descriptor = std::move(descriptor),
      .request = std::move(request),
      .server_id = std::move(server_id),
      .stop = stop,
      .status = status,
      .sink = collector_.sink(),
      .network_watch = std::make_shared<runner::NetworkWatch>(),
      .port_ranges = std::make_shared<runner::PortRanges>(),
      .probe_mode = false,
      .open_prompt = std::make_shared<runner::PromptSlot>(),
  });
}

JobRun::~JobRun() {
  // A test that failed half-way must not leave a server running.
  if (thread_) {
    stop->store(true);
    thread_.reset();
  }
}

void JobRun::start() {
  auto thread = supervisor::spawn_thread(
      supervisor::ThreadOptions{.name = std::string(runner::kGameLifecycleThread),
                                .stack_size = runner::kJobThreadStack},
      [context = std::move(*context_)]() mutable { runner::game_lifecycle_thread(std::move(context)); });
  context_.reset();
  if (!thread) throw std::runtime_error("no job thread: " + thread.error());
  thread_.emplace(std::move(*thread));
}

void JobRun::request_stop() {
  {
    std::lock_guard guard(status->lock);
    status->state = std::string(runner::run_state::stopping);
  }
  stop->store(true);
}

void JobRun::finish() {
  if (!thread_) return;
  (void)thread_->join();
  thread_.reset();
}

std::string JobRun::state() const {
  std::lock_guard guard(status->lock);
  return status->state;
}

bool JobRun::has_console_input() const {
  std::lock_guard guard(status->lock);
  return status->console_input != nullptr;
}

std::shared_ptr<supervisor::ProcessEngine> JobRun::console_input() const {
  std::lock_guard guard(status->lock);
  return status->console_input;
}

bool JobRun::send_console(std::string_view command) const {
  const std::shared_ptr<supervisor::ProcessEngine> engine = console_input();
  if (!engine) return false;
  return supervisor::send_server_command(*engine, command).has_value();
}

bool JobRun::wait_until(const std::function<bool(const std::vector<protocol::Event>&)>& done,
                        std::chrono::milliseconds timeout) const {
  return test::eventually([&] { return done(collector_.events()); }, timeout);
}

std::vector<std::string> event_tags(const std::vector<protocol::Event>& events) {
  std::vector<std::string> tags;
  for (const auto& event : events) {
    if (std::holds_alternative<protocol::event::ServerLog>(event) ||
        std::holds_alternative<protocol::event::Stats>(event) ||
        std::holds_alternative<protocol::event::Players>(event)) {
      continue;
    }
    tags.push_back(std::visit([](const auto& e) { return std::string(std::decay_t<decltype(e)>::tag); }, event));
  }
  return tags;
}

}  // namespace vantrel::game::testing
