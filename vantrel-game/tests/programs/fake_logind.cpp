// Stands in for systemd-logind on a private system bus: owns org.freedesktop.login1 and
// serves the Manager's Inhibit at /org/freedesktop/login1, answering each call with a real
// descriptor: the write end of a pipe whose read end it keeps. It writes one line per
// event to the log file:
//   Inhibit <what>|<who>|<why>|<mode>
//   released <n>        (every copy of the n-th lock has been closed)
//   PrepareForShutdown  (the signal went out)
// A line "shutdown" on its standard input emits PrepareForShutdown(true) to the bus.
// Prints "ready" once it owns the name; runs until its standard input ends or it is killed.
//   fake_logind LOG
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* log_path = nullptr;

struct HeldLock {
  int read_end = -1;
  int number = 0;
};
std::vector<HeldLock> locks;
int locks_given = 0;

void record(const std::string& line) {
  std::ofstream log(log_path, std::ios::app);
  log << line << '\n';
}

int inhibit(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
  record(std::string("Inhibit ") + what + "|" + who + "|" + why + "|" + mode);
  // The reply carries its own copy of the write end.
  const int replied = sd_bus_reply_method_return(call, "h", ends[1]);
  ::close(ends[1]);
  locks.push_back(HeldLock{ends[0], ++locks_given});
  return replied;
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fake_logind LOG\n", stderr);
    return 2;
  }
  log_path = argv[1];
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               manager_vtable, nullptr) < 0) {
    return 1;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);

  std::string input;
  for (;;) {
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed < 0) return 1;
    std::vector<pollfd> watched{{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                                {STDIN_FILENO, POLLIN, 0}};
    for (const auto& lock : locks) watched.push_back({lock.read_end, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return 1;

    if (watched[1].revents != 0) {
      char chunk[256];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        if (input.compare(0, end, "shutdown") != 0) continue;
        if (sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                               "b", 1) < 0 ||
            sd_bus_flush(bus) < 0) {
          return 1;
        }
        record("PrepareForShutdown");
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if ((watched[i].revents & (POLLHUP | POLLERR)) == 0) continue;
      // Every copy of the write end is closed: the lock is given back.
      for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it->read_end != watched[i].fd) continue;
        record("released " + std::to_string(it->number));
        ::close(it->read_end);
        locks.erase(it);
        break;
      }
    }
  }
}
