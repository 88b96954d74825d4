#include "game/extensions/run_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "game/extensions/prompt.hpp"
#include "game/extensions/registry.hpp"
#include "game/runner/console_senders.hpp"
#include "game/runner/job/stop_wait.hpp"
#include "supervisor/log.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::extensions {

namespace {

using Clock = std::chrono::steady_clock;

// Ready checker ----------------------------------------------------------------------

// What the ready checker owns: copies, so that it needs nothing of the run.
struct ReadyChecker {
  std::shared_ptr<const GameExtension> extension;
  std::string name;
  core::json::Box config;
  std::string server_id;
  ResolvedAccess access;
  SharedFlag ready;
  SharedFlag finished;
  SharedFlag stop;
  protocol::EventSink sink;

  // The checker's give-up test, also lent to `ready`.
  [[nodiscard]] bool over() const { return stop->load() || finished->load() || ready->load(); }

  // Sleeps out one interval in short slices; true when a flag ended it first.
  [[nodiscard]] bool wait_interval() const {
    const Clock::time_point deadline = Clock::now() + kReadyCheckInterval;
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
      if (over()) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, runner::kStopWaitSlice));
    }
    return over();
  }

  void run() const {
    const AccessContext context{
        .extension_name = name,
        .config = config,
        .server_id = server_id,
        .access = access,
        .give_up = [this] { return over(); },
    };
    while (!wait_interval()) {
      std::expected<bool, RunnerError> answer = false;
      try {
        answer = extension->ready(context);
      } catch (...) {
        supervisor::log(
            "The \"{}\" extension panicked checking whether a server was "
            "ready; only its log can say so for the rest "
            "of this run.",
            name);
        return;
      }
      // A false answer or an error is asked again after the next interval.
      if (!answer || !*answer || over()) continue;
      sink(host_tagged_message(server_id, fmt::format("Ready: the {} extension found the server answering.", name)));
      if (!stop->load() && !finished->load()) supervisor::raise_and_ring(*ready);
      return;
    }
  }
};

// Watch worker -----------------------------------------------------------------------

bool extension_command_is_blank(std::string_view command) {
  return command.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// What the worker owns: copies and the run's shared slots, nothing borrowed.
struct WatchWorker {
  supervisor::Receiver<WatchAction> actions;
  std::string name;
  std::string server_id;
  const ExtensionSpec* spec = nullptr;
  core::json::Box config;
  std::shared_ptr<ExtensionErrorSlot> error;
  std::shared_ptr<supervisor::ProcessEngine> server;
  std::optional<supervisor::RconTarget> rcon;
  SharedFlag stop;
  protocol::EventSink sink;
  WatchClock now;

  // The commands sent in the last repeat window, oldest first, and when the last one was
  // sent. Only this thread sends an extension's commands, so no lock.
  std::deque<std::pair<Clock::time_point, std::string>> sent_commands;
  std::optional<Clock::time_point> last_sent;

  void run() {
    while (true) {
      supervisor::Received<WatchAction> received = actions.receive();
      if (received.status != supervisor::ReceiveStatus::item) return;
      std::visit([this](auto& action) { carry_out(action); }, *received.item);
    }
  }

  void carry_out(const watch_action::ShowSignIn& link) {
    auto event = check_sign_in_link(spec != nullptr ? spec->vendor_hosts : nullptr, config.get(), server_id, link);
    if (!event) {
      supervisor::log("The \"{}\" extension asked to show a sign-in it may not: {}", name, event.error().message);
      return;
    }
    sink(std::move(*event));
  }

  void carry_out(const watch_action::SignedIn& signed_in) {
    sink(protocol::event::SignedIn{.server_id = server_id, .purpose = signed_in.purpose});
  }

  void carry_out(const watch_action::HostLine& line) { sink(host_tagged_message(server_id, line.text)); }

  void carry_out(const watch_action::Fail& fail) {
    if (error) {
      std::lock_guard guard(error->lock);
      if (!error->error) error->error = RunnerError{fail.code, fail.message};
    }
    // The runner stops the server through its stop plan and reports the error at the end.
    supervisor::raise_and_ring(*stop);
  }

  void carry_out(const watch_action::ConsoleCommand& action) {
    const std::string& command = action.command;
    if (stop->load() || extension_command_is_blank(command)) return;
    Clock::time_point at = now();
    std::erase_if(sent_commands,
                  [at](const auto& sent) { return sent.first <= at && at - sent.first >= kCommandRepeatWindow; });
    if (std::ranges::any_of(sent_commands, [&command](const auto& sent) { return sent.second == command; })) return;
    if (last_sent && at - *last_sent < kCommandPace) {
      if (runner::sleep_until_or_stopped(*stop, kCommandPace - (at - *last_sent))) return;
    }
    std::expected<std::string, std::string> delivered = std::unexpected(std::string());
    if (server) delivered = runner::deliver_console_command(*server, rcon, command);
    if (!delivered) supervisor::log("The \"{}\" extension's console command was not accepted.", name);
    // A refused command counts too: it is not retried within the window either.
    at = now();
    last_sent = at;
    sent_commands.emplace_back(at, command);
  }
};

// End of run -------------------------------------------------------------------------

// What the end-of-run call owns; it may outlive the run.
struct EndOfRunCall {
  std::shared_ptr<WatcherSlot> watcher;
  ExtensionContext context;
  std::string name;
  bool failed = false;
  supervisor::Sender<bool> report;

  void run() {
    {
      std::lock_guard guard(watcher->lock);
      try {
        if (watcher->watcher) watcher->watcher->on_server_stopped(context, failed);
      } catch (...) {
        supervisor::log("The \"{}\" extension panicked while a server stopped.", name);
      }
    }
    (void)report.send(true);  // the runner may have stopped waiting
  }
};

}  // namespace

std::optional<supervisor::ThreadHandle<void>> extension_ready_hook(const ExtensionRun& run, ResolvedAccess access,
                                                                   SharedFlag ready, SharedFlag finished,
                                                                   SharedFlag stop, protocol::EventSink sink) {
  if (run.spec == nullptr) return std::nullopt;
  std::optional<FoundExtension> found = find_extension(run.spec->name);
  if (!found) return std::nullopt;
  auto checker = std::make_shared<const ReadyChecker>(ReadyChecker{
      .extension = std::move(found->extension),
      .name = std::string(run.spec->name),
      .config = run.config,
      .server_id = run.server_id,
      .access = std::move(access),
      .ready = std::move(ready),
      .finished = std::move(finished),
      .stop = std::move(stop),
      .sink = std::move(sink),
  });
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::string(kReadyThreadName)},
                                         [checker] { checker->run(); });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

void extension_watch(ExtensionRun& run, std::shared_ptr<supervisor::ProcessEngine> server,
                     std::optional<supervisor::RconTarget> rcon, SharedFlag stop, protocol::EventSink sink,
                     WatchClock clock) {
  run.watch_sender.reset();
  auto channel = supervisor::make_bounded_channel<WatchAction>(kWatchChannelBound);
  auto worker = std::make_shared<WatchWorker>(WatchWorker{
      .actions = std::move(channel.receiver),
      .name = run.name,
      .server_id = run.server_id,
      .spec = run.spec,
      .config = run.config,
      .error = run.error,
      .server = std::move(server),
      .rcon = std::move(rcon),
      .stop = std::move(stop),
      .sink = std::move(sink),
      .now = clock ? std::move(clock) : WatchClock([] { return Clock::now(); }),
      .sent_commands = {},
      .last_sent = std::nullopt,
  });
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::string(kWatchThreadName)},
                                         [worker] { worker->run(); });
  if (!thread) return;
  // An earlier worker sees its channel close and ends.
  run.watch_thread = std::move(*thread);
  run.watch_sender = std::move(channel.sender);
}

void send_watch_actions(ExtensionRun& run, std::vector<WatchAction> actions) {
  if (!run.watch_sender) return;
  for (WatchAction& action : actions) {
    if (run.watch_sender->try_send(std::move(action)) != supervisor::SendStatus::full) continue;
    if (!run.actions_dropped->exchange(true)) {
      supervisor::log(
          "The \"{}\" extension asked for more than Vantrel could "
          "carry out; some of its requests were dropped.",
          run.name);
    }
  }
}

void extension_stop_hook(ExtensionRun run, bool failed, const protocol::EventSink& sink) {
  // The worker carries out what is still queued, then sees the channel close.
  run.watch_sender.reset();
  if (run.watch_thread) {
    (void)run.watch_thread->join();
    run.watch_thread.reset();
  }
  if (run.disabled && run.disabled->load()) return;
  if (!run.watcher) return;

  auto channel = supervisor::make_bounded_channel<bool>(1);
  auto call = std::make_shared<EndOfRunCall>(EndOfRunCall{
      .watcher = run.watcher,
      .context =
          ExtensionContext{
              .store_folder = run.store_folder,
              .purpose = run.name,
              .server_record_path = run.server_record_path,
              .vendor_hosts = run.vendor_hosts,
              .spec = run.spec,
              .config = run.config,
              // `{}` here makes GCC 12 report reads of uninitialised strings.
              .descriptor = core::descriptor::GameDescriptor(),
              .server_id = run.server_id,
              // The run is over and its stop flag may be raised; the end-of-run call gets
              // a flag of its own, which nothing raises, so that its own requests can go
              // out.
              .stop = std::make_shared<std::atomic<bool>>(false),
              .sink = sink,
              .open_prompt = std::make_shared<runner::PromptSlot>(),
          },
      .name = run.name,
      .failed = failed,
      .report = std::move(channel.sender),
  });
  const Clock::time_point deadline = Clock::now() + kStopReportLimit;
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::string(kStopThreadName)},
                                         [call] { call->run(); });
  if (!thread) return;
  call.reset();
  const supervisor::Received<bool> report = channel.receiver.receive_until(deadline);
  if (report.status != supervisor::ReceiveStatus::item) {
    supervisor::log("The \"{}\" extension took too long after a server stopped.", run.name);
  }
  // The call owns copies of all it uses; a slow one ends on its own, after the run.
  thread->detach();
}

std::optional<RunnerError> extension_error_snapshot(const ExtensionRun& run) {
  if (!run.error) return std::nullopt;
  std::lock_guard guard(run.error->lock);
  return run.error->error;
}

std::optional<protocol::PlayerEntry> parse_player_entry(core::json::Value::const_iterator& next,
                                                        core::json::Value::const_iterator end, bool& error) {
  if (next == end) return std::nullopt;
  const core::json::Value& element = *next;
  ++next;
  if (!element.is_object()) {
    error = true;
    return std::nullopt;
  }
  auto chosen_name = element.find("DisplayName");
  if (chosen_name == element.end()) chosen_name = element.find("name");
  if (chosen_name == element.end() || !chosen_name->is_string()) {
    error = true;
    return std::nullopt;
  }
  protocol::PlayerEntry entry{.name = chosen_name->get<std::string>()};

  const auto steam_id = element.find("SteamID");
  const auto platform_id = steam_id != element.end() ? steam_id : element.find("platformId");
  if (platform_id != element.end()) {
    if (platform_id->is_string()) {
      entry.platform_id = platform_id->get<std::string>();
    } else if (platform_id->is_number_unsigned()) {
      entry.platform_id = std::to_string(platform_id->get<std::uint64_t>());
    } else if (platform_id->is_number_integer() && platform_id->get<std::int64_t>() >= 0) {
      entry.platform_id = std::to_string(platform_id->get<std::int64_t>());
    }
  }
  if (steam_id != element.end()) {
    entry.platform = "steam";
  } else if (auto platform = element.find("platform"); platform != element.end() && platform->is_string()) {
    entry.platform = platform->get<std::string>();
  }
  return entry;
}

}  // namespace vantrel::game::extensions
