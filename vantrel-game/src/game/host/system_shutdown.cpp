#include "game/host/system_shutdown.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "game/client/bus_handles.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/log.hpp"
#include "supervisor/panic.hpp"

namespace vantrel::game::host {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// What logind shows for the lock (`systemd-inhibit --list`) while the host holds it.
constexpr const char* kLockWho = "Vantrel";
constexpr const char* kLockWhy = "Vantrel is saving your worlds";

using client::BusHandle;
using client::MessageHandle;
using client::SlotHandle;

// The one line of the log that says the host will not hear of a shutdown.
void say_unwatched(std::string_view why) {
  supervisor::log(
      "This computer's shutdowns cannot be watched ({}); a backup still running when it shuts down is cut "
      "short.",
      why);
}

std::string bus_error_text(const sd_bus_error& error, int result) {
  if (error.message != nullptr) return error.message;
  return supervisor::os_error_text(-result);
}

std::unexpected<std::string> no_delay_lock(std::string_view why) {
  return std::unexpected(fmt::format("logind gave no delay lock: {}", why));
}

// logind's lock on shutdowns, "delay" mode: logind waits for it (up to its own limit)
// before the computer goes down. The descriptor is the lock; closing it gives it back.
std::expected<supervisor::unique_fd, std::string> take_delay_lock(sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  int result = sd_bus_message_new_method_call(bus, &raw, kLogind, kLogindPath, kLogindManager, "Inhibit");
  MessageHandle call(raw);
  if (result >= 0) result = sd_bus_message_append(call.get(), "ssss", "shutdown", kLockWho, kLockWhy, "delay");
  if (result < 0) return no_delay_lock(supervisor::os_error_text(-result));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  result = sd_bus_call(bus, call.get(), 0, &error, &answer);
  MessageHandle reply(answer);
  if (result < 0) {
    auto refused = no_delay_lock(bus_error_text(error, result));
    sd_bus_error_free(&error);
    return refused;
  }
  int lock = -1;
  result = sd_bus_message_read_basic(reply.get(), 'h', &lock);
  if (result < 0) return no_delay_lock(supervisor::os_error_text(-result));
  // The descriptor belongs to the reply; the host keeps a copy of its own.
  supervisor::unique_fd held(::fcntl(lock, F_DUPFD_CLOEXEC, 3));
  if (!held) return no_delay_lock(supervisor::os_error_text(errno));
  return held;
}

struct ShutdownHeard {
  HostSender post;
  bool posted = false;
};

// PrepareForShutdown(true) starts a shutdown; false says that one was called off, which
// changes nothing for a host that has begun to stop.
int on_prepare_for_shutdown(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& heard = *static_cast<ShutdownHeard*>(userdata);
  int starting = 0;
  if (sd_bus_message_read_basic(message, 'b', &starting) < 0 || starting == 0 || heard.posted) return 0;
  heard.posted = true;
  (void)heard.post.send(SystemShutdown{});
  return 0;
}

// Milliseconds until sd-bus's next deadline (an absolute CLOCK_MONOTONIC time), -1 for none.
int bus_poll_timeout(sd_bus* bus) {
  std::uint64_t deadline = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_usec =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  if (deadline <= now_usec) return 0;
  const std::uint64_t wait = (deadline - now_usec + 999) / 1'000;
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

void watch_system_shutdown(HostSender post, supervisor::unique_fd ended) {
  sd_bus* raw_bus = nullptr;
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.
  if (const int result = sd_bus_open_system(&raw_bus); result < 0) {
    return say_unwatched(fmt::format("the system bus cannot be reached: {}", supervisor::os_error_text(-result)));
  }
  BusHandle bus(raw_bus);
  ShutdownHeard heard{std::move(post)};
  sd_bus_slot* raw_slot = nullptr;
  // Only logind's own signal counts: the bus passes on what the owner of its name sends.
  if (const int result = sd_bus_match_signal(bus.get(), &raw_slot, kLogind, kLogindPath, kLogindManager,
                                             "PrepareForShutdown", on_prepare_for_shutdown, &heard);
      result < 0) {
    return say_unwatched(
        fmt::format("the system bus cannot pass on logind's signals: {}", supervisor::os_error_text(-result)));
  }
  SlotHandle slot(raw_slot);
  auto lock = take_delay_lock(bus.get());
  if (!lock) return say_unwatched(lock.error());

  while (true) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) {
      return say_unwatched(fmt::format("the system bus went away: {}", supervisor::os_error_text(-processed)));
    }
    if (processed > 0) continue;
    pollfd watched[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                         {ended.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, bus_poll_timeout(bus.get()));
    if (ready < 0 && errno != EINTR) return say_unwatched(supervisor::os_error_text(errno));
    if (watched[1].revents != 0) return;
  }
}

}  // namespace

SystemShutdownWatch::SystemShutdownWatch(HostSender post) {
  auto pipe = supervisor::make_pipe();
  if (!pipe)
    supervisor::panic(fmt::format("no pipe for the shutdown watch: {}", supervisor::os_error_text(pipe.error())));
  supervisor::unique_fd ended = std::move(pipe->read_end);
  wake_ = std::move(pipe->write_end);
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = "shutdown-watch"},
                                         [post = std::move(post), ended = std::move(ended)]() mutable {
                                           watch_system_shutdown(std::move(post), std::move(ended));
                                         });
  if (!thread) {
    say_unwatched(fmt::format("no thread could be made for it: {}", thread.error()));
    return;
  }
  thread_.emplace(std::move(*thread));
}

SystemShutdownWatch::~SystemShutdownWatch() {
  // The watch sees its end of the pipe close.
  wake_.reset();
  if (thread_) (void)thread_->join();
}

}  // namespace vantrel::game::host
