// The Hytale watcher of a run: it lets the game server sign itself in through its own
// console when it says it is not signed in (typing its sign-in command, passing the link
// and code it prints on to the person, and saying when it is done), and ends the vendor's
// game session once the server has stopped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/extensions/game_extension.hpp"
#include "supervisor/vendor_http/vendor_client.hpp"

namespace vantrel::game::extensions::hytale {

// The server's own console sign-in, from the settings; each member empty when absent.
struct ConsoleSignIn {
  std::string needed;   // a line that says the server is not signed in
  std::string command;  // the console command that starts its sign-in
  std::string url;      // what its sign-in link contains; its head names the site
  std::string code;     // what stands right before the code
  std::string done;     // a line that says the sign-in is complete

  friend bool operator==(const ConsoleSignIn&, const ConsoleSignIn&) = default;
};

// The console sign-in of the settings, when `consoleSignIn` is an object.
[[nodiscard]] std::optional<ConsoleSignIn> console_sign_in_of(const core::json::Value& settings);

class HytaleWatcher final : public ExtensionWatcher {
 public:
  HytaleWatcher(std::string session_resource, std::string session_token, std::optional<ConsoleSignIn> console_sign_in);

  [[nodiscard]] std::vector<WatchAction> on_console_line(std::string_view line, std::string_view stream) override;
  [[nodiscard]] std::vector<WatchAction> on_ready(bool flag) override;
  void on_server_stopped(const ExtensionContext& context, bool failed) override;

  std::string session_resource;  // the sessionUrl setting, unchanged
  std::string session_token;
  std::optional<ConsoleSignIn> console_sign_in;
  // Active from a "needed" line until the "done" line.
  bool active = false;
  std::optional<std::string> last_link;
  std::optional<std::string> last_code;
  // The end of the session's request; the run waits 10 s for the whole call.
  supervisor::VendorLimits end_limits{};
  std::chrono::milliseconds end_within{std::chrono::seconds(10)};
};

// The actions for one console line.
[[nodiscard]] std::vector<WatchAction> hytale_watch_line(HytaleWatcher& watcher, std::string_view line);

// The watcher's second operation: nothing to do.
[[nodiscard]] std::vector<WatchAction> hytale_watch_idle(HytaleWatcher& watcher, bool flag);

// Ends the game session at the vendor (DELETE with the session token); a failure shows
// one host line and is not retried.
void hytale_end_session(HytaleWatcher& watcher, const ExtensionContext& context);

inline constexpr std::string_view kSessionNotEnded =
    "Vantrel could not end this server's Hytale session; it ends on its own within the hour.";

}  // namespace vantrel::game::extensions::hytale
