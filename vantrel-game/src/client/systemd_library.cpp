// libsystemd's message bus, loaded when the desktop portal is first asked to open
// something, not when the program starts: the library and what it brings along
// (compression and crypto libraries) cost every process memory that only `open` uses.
//
// The program is linked without libsystemd: the few bus functions the portal client calls
// are defined here and forward to the library, opened on first use. Should it not open,
// every call fails as the library reports a missing bus, and the portal client goes on to
// its next way of opening.
#include <systemd/sd-bus.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

namespace vantrel::game::client {
namespace {

struct SystemdLibrary {
  decltype(&::sd_bus_open_user) open_user = nullptr;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&::sd_bus_call) call = nullptr;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&::sd_bus_message_unref) message_unref = nullptr;
  decltype(&::sd_bus_message_appendv) message_appendv = nullptr;
  decltype(&::sd_bus_error_free) error_free = nullptr;
};

template <class F>
void find_systemd_function(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(library, name));
}

// Opened once, for the life of the process; null when it cannot be opened or lacks one
// of the functions.
const SystemdLibrary* systemd_library() {
  static const SystemdLibrary* const loaded = []() -> const SystemdLibrary* {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SystemdLibrary functions;
    find_systemd_function(library, "sd_bus_open_user", functions.open_user);
    find_systemd_function(library, "sd_bus_flush_close_unref", functions.flush_close_unref);
    find_systemd_function(library, "sd_bus_call", functions.call);
    find_systemd_function(library, "sd_bus_message_new_method_call", functions.message_new_method_call);
    find_systemd_function(library, "sd_bus_message_unref", functions.message_unref);
    find_systemd_function(library, "sd_bus_message_appendv", functions.message_appendv);
    find_systemd_function(library, "sd_bus_error_free", functions.error_free);
    const bool complete = functions.open_user && functions.flush_close_unref && functions.call &&
                          functions.message_new_method_call && functions.message_unref && functions.message_appendv &&
                          functions.error_free;
    return complete ? &functions : nullptr;
  }();
  return loaded;
}

}  // namespace
}  // namespace vantrel::game::client


extern "C" {

int sd_bus_open_user(sd_bus** ret) {
  const auto* library = vantrel::game::client::systemd_library();
  return library ? library->open_user(ret) : -ENOMEDIUM;
}

// Every bus and message passed below came from the library, so it is open whenever one
// exists.
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
  return bus != nullptr ? vantrel::game::client::systemd_library()->flush_close_unref(bus) : nullptr;
}

int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error, sd_bus_message** reply) {
  return vantrel::game::client::systemd_library()->call(bus, m, usec, ret_error, reply);
}

int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member) {
  return vantrel::game::client::systemd_library()->message_new_method_call(bus, m, destination, path, interface, member);
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  return m != nullptr ? vantrel::game::client::systemd_library()->message_unref(m) : nullptr;
}

int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list values;
  va_start(values, types);
  const int result = vantrel::game::client::systemd_library()->message_appendv(m, types, values);
  va_end(values);
  return result;
}

// An error that was never set holds nothing to free, also without the library.
void sd_bus_error_free(sd_bus_error* e) {
  if (const auto* library = vantrel::game::client::systemd_library()) library->error_free(e);
}

}  // extern "C"
