// korvane's one door to the Discord Social SDK. Every SDK call and every SDK type stays
// behind it: the rest of the addon speaks in plain C++ values, so putting the vendor's
// header and library in place of the stand-in touches this file alone. The adapter holds
// the SDK's handles (the client and the latest code verifier); the callbacks it installs
// turn the SDK's arguments into plain values and hand them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sdk {

// The outcome an SDK request reports to its callback. Its questions go to the SDK in the
// order they are asked.
class Result {
 public:
  explicit Result(void* handle) : handle_(handle) {}
  [[nodiscard]] bool successful() const;
  [[nodiscard]] std::string error_text() const;
  [[nodiscard]] std::int32_t error_code() const;

 private:
  void* handle_;
};

using LogHandler = void (*)(std::string_view message, std::int32_t severity);
using StatusHandler = void (*)(std::int32_t status, std::int32_t error, std::int32_t error_detail);
using JoinHandler = void (*)(std::string_view secret);
using JoinWithApplicationHandler = void (*)(std::uint64_t application_id, std::string_view secret);
using AuthorizeHandler = void (*)(const Result& result, std::string_view code, std::string_view redirect_uri);
using TokenHandler = void (*)(const Result& result, std::string_view access_token, std::string_view refresh_token,
                              std::int32_t token_type, std::int32_t expires_in, std::string_view scopes);
using ResultHandler = void (*)(const Result& result);

// Runs every callback the SDK has queued, on this thread.
void run_callbacks();

// The client: made once, never released.
void init_client();
void add_log_callback(LogHandler handler, std::int32_t min_severity);
void set_application_id(std::uint64_t application_id);
[[nodiscard]] std::uint64_t application_id();
void set_status_changed_callback(StatusHandler handler);
void set_activity_join_callback(JoinHandler handler);
void set_activity_join_with_application_callback(JoinWithApplicationHandler handler);
[[nodiscard]] std::int32_t status();
void connect();
void disconnect();
// The signed-in user's id, when the SDK knows one.
[[nodiscard]] std::optional<std::uint64_t> current_user_id();

// Sign-in. `authorize` makes a fresh code verifier (replacing the earlier one) and its
// challenge, and asks the SDK to authorise the application with the SDK's default
// presence scopes followed by `extra_scopes`.
void authorize(std::string_view extra_scopes, AuthorizeHandler handler);
// The text of the latest verifier.
[[nodiscard]] std::string verifier_text();
void get_token(std::uint64_t application_id, std::string_view code, std::string_view code_verifier,
               std::string_view redirect_uri, TokenHandler handler);
void refresh_token(std::uint64_t application_id, std::string_view refresh_token, TokenHandler handler);
void update_token(std::int32_t token_type, std::string_view token, ResultHandler handler);

// What a presence shows; each member set only when present.
struct Activity {
  std::int32_t type = 0;
  std::int32_t status_display_type = 1;
  std::int32_t supported_platforms = 1;
  std::optional<std::string> details;
  std::optional<std::string> state;
  struct Party {
    std::string id;
    std::int32_t current_size = 0;
    std::int32_t max_size = 0;
    std::int32_t privacy = 1;
  };
  std::optional<Party> party;
  struct Button {
    std::string label;
    std::string url;
  };
  std::optional<Button> button;
  std::optional<std::string> join_secret;
};

void update_rich_presence(const Activity& activity, ResultHandler handler);
void clear_rich_presence();
[[nodiscard]] bool register_launch_command(std::uint64_t application_id, std::string_view command);

}  // namespace korvane::sdk
