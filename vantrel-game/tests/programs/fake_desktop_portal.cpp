// Stands in for the freedesktop desktop portal on a private session bus: owns
// org.freedesktop.portal.Desktop, serves the OpenURI interface at
// /org/freedesktop/portal/desktop, and writes one line per call to the log file:
//   OpenURI <uri>
//   OpenDirectory <where the received descriptor leads>
//   OpenFile <where the received descriptor leads>
//   fake_desktop_portal LOG reply|refuse
// Prints "ready" once it owns the name; runs until it is killed.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* log_path = nullptr;
bool refuse = false;

void record(const std::string& line) {
  std::ofstream log(log_path, std::ios::app);
  log << line << '\n';
}

int answer(sd_bus_message* call, sd_bus_error* error) {
  if (refuse) return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotAllowed", "refused by the test");
  return sd_bus_reply_method_return(call, "o", "/org/freedesktop/portal/desktop/request/1_1/t");
}

int open_uri(sd_bus_message* call, void* /*userdata*/, sd_bus_error* error) {
  const char* parent = nullptr;
  const char* uri = nullptr;
  if (sd_bus_message_read(call, "ss", &parent, &uri) < 0) return -EINVAL;
  record(std::string("OpenURI ") + uri);
  return answer(call, error);
}

int open_descriptor(sd_bus_message* call, const char* method, sd_bus_error* error) {
  const char* parent = nullptr;
  int fd = -1;
  if (sd_bus_message_read(call, "sh", &parent, &fd) < 0) return -EINVAL;
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
  record(std::string(method) + " " + (size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?"));
  return answer(call, error);
}

int open_directory(sd_bus_message* call, void* /*userdata*/, sd_bus_error* error) {
  return open_descriptor(call, "OpenDirectory", error);
}

int open_file(sd_bus_message* call, void* /*userdata*/, sd_bus_error* error) {
  return open_descriptor(call, "OpenFile", error);
}

const sd_bus_vtable portal_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenURI", "ssa{sv}", "o", open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenDirectory", "sha{sv}", "o", open_directory, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenFile", "sha{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fake_desktop_portal LOG reply|refuse\n", stderr);
    return 2;
  }
  log_path = argv[1];
  refuse = std::strcmp(argv[2], "refuse") == 0;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                               portal_vtable, nullptr) < 0) {
    return 1;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return 1;
    if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
