#include "game/extensions/hytale/hytale_watcher.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/descriptor/platform.hpp"
#include "core/engine/extensions/hytale_settings.hpp"
#include "game/extensions/hytale/hytale_service.hpp"
#include "game/extensions/registry.hpp"
#include "supervisor/fetcher/tool_lines.hpp"

namespace vantrel::game::extensions::hytale {

std::optional<ConsoleSignIn> console_sign_in_of(const core::json::Value& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto found = settings.find("consoleSignIn");
  if (found == settings.end() || !found->is_object()) return std::nullopt;
  using core::extensions::settings_text;
  return ConsoleSignIn{
      .needed = settings_text(*found, "needed"),
      .command = settings_text(*found, "command"),
      .url = settings_text(*found, "url"),
      .code = settings_text(*found, "code"),
      .done = settings_text(*found, "done"),
  };
}

HytaleWatcher::HytaleWatcher(std::string session_resource, std::string session_token,
                             std::optional<ConsoleSignIn> console_sign_in)
    : session_resource(std::move(session_resource)),
      session_token(std::move(session_token)),
      console_sign_in(std::move(console_sign_in)) {}

std::vector<WatchAction> HytaleWatcher::on_console_line(std::string_view line, std::string_view /*stream*/) {
  return hytale_watch_line(*this, line);
}

std::vector<WatchAction> HytaleWatcher::on_ready(bool flag) { return hytale_watch_idle(*this, flag); }

void HytaleWatcher::on_server_stopped(const ExtensionContext& context, bool /*failed*/) {
  hytale_end_session(*this, context);
}

std::vector<WatchAction> hytale_watch_line(HytaleWatcher& watcher, std::string_view line) {
  if (!watcher.console_sign_in) return {};
  const ConsoleSignIn& sign_in = *watcher.console_sign_in;
  if (!watcher.active) {
    if (line.find(sign_in.needed) == std::string_view::npos) return {};
    watcher.active = true;
    watcher.last_code.reset();
    return {watch_action::HostLine{"Hytale says this server is not signed in; asking it to sign in."},
            watch_action::ConsoleCommand{sign_in.command}};
  }
  if (line.find(sign_in.done) != std::string_view::npos) {
    watcher.active = false;
    watcher.last_link.reset();
    watcher.last_code.reset();
    return {watch_action::SignedIn{protocol::SignInPurpose::server}};
  }

  const supervisor::SignInLine found =
      supervisor::parse_sign_in_line(line, core::descriptor::SignIn{.url = sign_in.url, .code = sign_in.code});
  // The same link printed again, or a longer one the last link already began with, is
  // not new.
  const bool new_link = found.url && !(watcher.last_link && watcher.last_link->starts_with(*found.url));
  auto show = [&watcher]() -> std::vector<WatchAction> {
    return {watch_action::ShowSignIn{.expires_in_secs = std::nullopt,
                                     .url = *watcher.last_link,
                                     .code = watcher.last_code,
                                     .purpose = protocol::SignInPurpose::server}};
  };
  if (new_link) {
    watcher.last_link = *found.url;
    if (found.code) watcher.last_code = *found.code;
    return show();
  }
  if (!found.code) return {};
  if (!watcher.last_link) {
    watcher.last_code = *found.code;
    return {};
  }
  if (watcher.last_code == found.code) return {};
  watcher.last_code = *found.code;
  return show();
}

std::vector<WatchAction> hytale_watch_idle(HytaleWatcher& /*watcher*/, bool /*flag*/) { return {}; }

void hytale_end_session(HytaleWatcher& watcher, const ExtensionContext& context) {
  std::string address = watcher.session_resource;
  while (address.ends_with('/')) address.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + watcher.end_within;
  const std::vector<std::string> hosts = hytale_request_hosts(context.vendor_hosts);
  auto ended = hytale_request(
      with_authorization_header(
          supervisor::VendorRequest{.address = address, .method = supervisor::http::Method::delete_},
          watcher.session_token),
      hosts, [deadline] { return std::chrono::steady_clock::now() >= deadline; }, watcher.end_limits);
  if (ended && ended->status >= 200 && ended->status <= 299) return;
  context.sink(host_tagged_message(context.server_id, std::string(kSessionNotEnded)));
}

}  // namespace vantrel::game::extensions::hytale
