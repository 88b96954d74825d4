// libsystemd's message bus, loaded when it is first needed, not when the program starts:
// the library and what it brings along (compression and crypto libraries) cost every
// process memory that only two of them use: `open`, when the desktop portal is asked to
// open something, and the host, which listens on the system bus for the computer's
// shutdown.
//
// The program is linked without libsystemd: the few bus functions those two call are
// defined here and forward to the library, opened on first use. Should it not open, every
// call fails as the library reports a missing bus, and the portal client goes on to its
// next way of opening, the host without hearing of shutdowns.
#include <systemd/sd-bus.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

namespace vantrel::game::client {
namespace {

struct SystemdLibrary {
  decltype(&::sd_bus_open_user) open_user = nullptr;
  decltype(&::sd_bus_open_system) open_system = nullptr;
  decltype(&::sd_bus_match_signal) match_signal = nullptr;
  decltype(&::sd_bus_process) process = nullptr;
  decltype(&::sd_bus_get_fd) get_fd = nullptr;
  decltype(&::sd_bus_get_events) get_events = nullptr;
  decltype(&::sd_bus_get_timeout) get_timeout = nullptr;
  decltype(&::sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&::sd_bus_message_read_basic) message_read_basic = nullptr;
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
    find_systemd_function(library, "sd_bus_open_system", functions.open_system);
    find_systemd_function(library, "sd_bus_match_signal", functions.match_signal);
    find_systemd_function(library, "sd_bus_process", functions.process);
    find_systemd_function(library, "sd_bus_get_fd", functions.get_fd);
    find_systemd_function(library, "sd_bus_get_events", functions.get_events);
    find_systemd_function(library, "sd_bus_get_timeout", functions.get_timeout);
    find_systemd_function(library, "sd_bus_slot_unref", functions.slot_unref);
    find_systemd_function(library, "sd_bus_message_read_basic", functions.message_read_basic);
    find_systemd_function(library, "sd_bus_flush_close_unref", functions.flush_close_unref);
    find_systemd_function(library, "sd_bus_call", functions.call);
    find_systemd_function(library, "sd_bus_message_new_method_call", functions.message_new_method_call);
    find_systemd_function(library, "sd_bus_message_unref", functions.message_unref);
    find_systemd_function(library, "sd_bus_message_appendv", functions.message_appendv);
    find_systemd_function(library, "sd_bus_error_free", functions.error_free);
    const bool complete = functions.open_user && functions.open_system && functions.match_signal && functions.process &&
                          functions.get_fd && functions.get_events && functions.get_timeout && functions.slot_unref &&
                          functions.message_read_basic && functions.flush_close_unref && functions.call &&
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

int sd_bus_open_system(sd_bus** ret) {
  const auto* library = vantrel::game::client::systemd_library();
  return library ? library->open_system(ret) : -ENOMEDIUM;
}

// Every bus, slot and message passed below came from the library, so it is open whenever
// one exists.
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
  return bus != nullptr ? vantrel::game::client::systemd_library()->flush_close_unref(bus) : nullptr;
}

int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error, sd_bus_message** reply) {
  return vantrel::game::client::systemd_library()->call(bus, m, usec, ret_error, reply);
}

int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member) {
  return vantrel::game::client::systemd_library()->message_new_method_call(bus, m, destination, path, interface,
                                                                           member);
}

int sd_bus_match_signal(sd_bus* bus, sd_bus_slot** ret, const char* sender, const char* path, const char* interface,
                        const char* member, sd_bus_message_handler_t callback, void* userdata) {
  return vantrel::game::client::systemd_library()->match_signal(bus, ret, sender, path, interface, member, callback,
                                                                userdata);
}

int sd_bus_process(sd_bus* bus, sd_bus_message** r) {
  return vantrel::game::client::systemd_library()->process(bus, r);
}

int sd_bus_get_fd(sd_bus* bus) { return vantrel::game::client::systemd_library()->get_fd(bus); }

int sd_bus_get_events(sd_bus* bus) { return vantrel::game::client::systemd_library()->get_events(bus); }

int sd_bus_get_timeout(sd_bus* bus, uint64_t* timeout_usec) {
  return vantrel::game::client::systemd_library()->get_timeout(bus, timeout_usec);
}

sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) {
  return slot != nullptr ? vantrel::game::client::systemd_library()->slot_unref(slot) : nullptr;
}

int sd_bus_message_read_basic(sd_bus_message* m, char type, void* p) {
  return vantrel::game::client::systemd_library()->message_read_basic(m, type, p);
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
