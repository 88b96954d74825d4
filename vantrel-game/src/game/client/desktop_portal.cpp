#include "game/client/desktop_portal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "game/client/bus_handles.hpp"
#include "supervisor/unique_fd.hpp"

#include "core/unicode.hpp"

namespace vantrel::game::client {

namespace {

// The wait for the portal's answer has no limit of its own: the portal may be asking the
// user which program to use. (0 would mean sd-bus's 25 s default.)
constexpr std::uint64_t kPortalReplyWait = UINT64_MAX;

bool is_scheme_char(char c) {
  return core::unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

OpenOutcome portal_refused() { return open_outcome::TryNext{"The desktop portal could not open it."}; }

// One call to the portal's OpenURI interface; `append` adds the arguments after the
// parent window.
template <class Append>
OpenOutcome call_portal(sd_bus* bus, const char* method, const char* signature, Append&& append) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.OpenURI", method) < 0) {
    return portal_refused();
  }
  MessageHandle call(raw);
  if (append(call.get(), signature) < 0) return portal_refused();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int called = sd_bus_call(bus, call.get(), kPortalReplyWait, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (called < 0) return portal_refused();
  return open_outcome::Opened{};
}

}  // namespace

bool is_link_target(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  for (char c : target.substr(0, colon)) {
    if (!is_scheme_char(c)) return false;
  }
  return true;
}

OpenOutcome open_with_desktop_portal(std::string_view target) {
  sd_bus* raw_bus = nullptr;
  if (sd_bus_open_user(&raw_bus) < 0)
    return open_outcome::TryNext{"The desktop portal is not running on this computer."};
  BusHandle bus(raw_bus);

  if (is_link_target(target)) {
    const std::string uri(target);
    return call_portal(bus.get(), "OpenURI", "ssa{sv}", [&](sd_bus_message* m, const char* signature) {
      return sd_bus_message_append(m, signature, "", uri.c_str(), 0);
    });
  }

  const std::string path(target);
  supervisor::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return open_outcome::Failed{"It does not exist."};
  struct stat info {};
  const bool folder = ::fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode);
  return call_portal(
      bus.get(), folder ? "OpenDirectory" : "OpenFile", "sha{sv}",
      [&](sd_bus_message* m, const char* signature) { return sd_bus_message_append(m, signature, "", file.get(), 0); });
}

}  // namespace vantrel::game::client
