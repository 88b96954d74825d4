// `Event`: every reply and notification of the supervise and host protocols, a tagged
// union written as one JSON object whose member "event" names the kind, and
// `format_event_line`, which gives the exact line a worker writes for one event.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "game/protocol/request_id.hpp"

namespace vantrel::game::protocol {

// A player seen online; the platform details only when known.
struct PlayerEntry {
  std::string name{};
  std::optional<std::string> platform_id{};
  std::optional<std::string> platform{};

  friend bool operator==(const PlayerEntry&, const PlayerEntry&) = default;
};

struct ServerStateEntry {
  std::string server_id{};
  std::string state{};  // the run state the runner records for that server

  friend bool operator==(const ServerStateEntry&, const ServerStateEntry&) = default;
};

struct PromptOption {
  std::string value{};
  std::string label{};

  friend bool operator==(const PromptOption&, const PromptOption&) = default;
};

// What a game account sign-in is for; written "server" or "download".
enum class SignInPurpose : std::uint8_t { server, download };

namespace event {

struct Ready {
  static constexpr std::string_view tag = "ready";
  std::uint32_t protocol = 0;
  std::string version{};
  std::vector<std::string> features{};
  std::string build{};  // 12 hexadecimal digits
  friend bool operator==(const Ready&, const Ready&) = default;
};

struct FetchProgress {
  static constexpr std::string_view tag = "fetch-progress";
  std::string server_id{};
  std::string phase{};  // "download", "verify", "extract", ...
  std::optional<std::uint64_t> received{};
  std::optional<std::uint64_t> total{};
  std::optional<std::string> message{};
  friend bool operator==(const FetchProgress&, const FetchProgress&) = default;
};

struct FetchComplete {
  static constexpr std::string_view tag = "fetch-complete";
  std::string server_id{};
  std::string runtime_dir{};
  std::string build_id{};
  friend bool operator==(const FetchComplete&, const FetchComplete&) = default;
};

struct ServerLog {
  static constexpr std::string_view tag = "server-log";
  std::string server_id{};
  std::string line{};
  std::string stream{};  // "stdout", "stderr", or "host" for lines the program adds
  friend bool operator==(const ServerLog&, const ServerLog&) = default;
};

struct ServerPorts {
  static constexpr std::string_view tag = "server-ports";
  std::string server_id{};
  std::map<std::string, std::uint16_t> ports{};  // by declared name, written in key order
  friend bool operator==(const ServerPorts&, const ServerPorts&) = default;
};

struct ServerStarted {
  static constexpr std::string_view tag = "server-started";
  std::string server_id{};
  friend bool operator==(const ServerStarted&, const ServerStarted&) = default;
};

struct TunnelStarted {
  static constexpr std::string_view tag = "tunnel-started";
  std::string server_id{};
  friend bool operator==(const TunnelStarted&, const TunnelStarted&) = default;
};

struct TunnelHandshakeFailed {
  static constexpr std::string_view tag = "tunnel-handshake-failed";
  std::string server_id{};
  friend bool operator==(const TunnelHandshakeFailed&, const TunnelHandshakeFailed&) = default;
};

struct TunnelFailed {
  static constexpr std::string_view tag = "tunnel-failed";
  std::string server_id{};
  std::string message{};
  friend bool operator==(const TunnelFailed&, const TunnelFailed&) = default;
};

struct Players {
  static constexpr std::string_view tag = "players";
  std::string server_id{};
  std::uint32_t count = 0;
  std::optional<std::uint32_t> max{};  // the player limit, when known
  std::vector<PlayerEntry> players{};
  friend bool operator==(const Players&, const Players&) = default;
};

struct Stats {
  static constexpr std::string_view tag = "stats";
  std::string server_id{};
  std::uint64_t rss_kb = 0;
  double cpu_seconds = 0.0;  // written null when not finite
  // NaN never equals itself; two NaN times are the same reading.
  friend bool operator==(const Stats& a, const Stats& b) {
    bool same_cpu = a.cpu_seconds == b.cpu_seconds || (std::isnan(a.cpu_seconds) && std::isnan(b.cpu_seconds));
    return a.server_id == b.server_id && a.rss_kb == b.rss_kb && same_cpu;
  }
};

struct ConsoleResponse {
  static constexpr std::string_view tag = "console-response";
  std::string server_id{};
  std::optional<RequestId> req_id{};
  std::string response{};
  friend bool operator==(const ConsoleResponse&, const ConsoleResponse&) = default;
};

struct ServerStopped {
  static constexpr std::string_view tag = "server-stopped";
  std::string server_id{};
  std::optional<std::int32_t> code{};  // the exit code, when there is one
  friend bool operator==(const ServerStopped&, const ServerStopped&) = default;
};

struct ServerCrashed {
  static constexpr std::string_view tag = "server-crashed";
  std::string server_id{};
  std::optional<std::int32_t> code{};
  std::vector<std::string> tail{};  // the last console lines
  friend bool operator==(const ServerCrashed&, const ServerCrashed&) = default;
};

struct Status {
  static constexpr std::string_view tag = "status";
  std::vector<ServerStateEntry> servers{};
  friend bool operator==(const Status&, const Status&) = default;
};

struct Error {
  static constexpr std::string_view tag = "error";
  std::optional<std::string> server_id{};
  std::string code{};     // snake_case
  std::string message{};  // a whole sentence for the user
  std::optional<std::string> req_id{};
  friend bool operator==(const Error&, const Error&) = default;
};

struct SignIn {
  static constexpr std::string_view tag = "sign-in";
  std::string server_id{};
  SignInPurpose purpose = SignInPurpose::server;
  std::string url{};
  std::optional<std::string> code{};  // a device code, when the sign-in has one
  std::optional<std::uint64_t> expires_in_secs{};
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

struct SignedIn {
  static constexpr std::string_view tag = "signed-in";
  std::string server_id{};
  SignInPurpose purpose = SignInPurpose::server;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

struct Prompt {
  static constexpr std::string_view tag = "prompt";
  std::string server_id{};
  std::string prompt_id{};
  std::string kind{};
  std::string title{};
  std::optional<std::string> message{};
  std::vector<PromptOption> options{};
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

struct PromptClosed {
  static constexpr std::string_view tag = "prompt-closed";
  std::string server_id{};
  std::string prompt_id{};
  friend bool operator==(const PromptClosed&, const PromptClosed&) = default;
};

struct ExtensionStatus {
  static constexpr std::string_view tag = "extension-status";
  std::string extension{};
  std::optional<bool> signed_in{};
  std::optional<std::string> account{};
  std::optional<bool> lapsed{};
  std::optional<std::string> req_id{};
  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

struct ShutdownComplete {
  static constexpr std::string_view tag = "shutdown-complete";
  static constexpr bool fieldless = true;
  friend bool operator==(const ShutdownComplete&, const ShutdownComplete&) = default;
};

}  // namespace event

using Event =
    std::variant<event::Ready, event::FetchProgress, event::FetchComplete, event::ServerLog, event::ServerPorts,
                 event::ServerStarted, event::TunnelStarted, event::TunnelHandshakeFailed, event::TunnelFailed,
                 event::Players, event::Stats, event::ConsoleResponse, event::ServerStopped, event::ServerCrashed,
                 event::Status, event::Error, event::SignIn, event::SignedIn, event::Prompt, event::PromptClosed,
                 event::ExtensionStatus, event::ShutdownComplete>;

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, PlayerEntry& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const PlayerEntry& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, ServerStateEntry& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const ServerStateEntry& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, PromptOption& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const PromptOption& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, SignInPurpose& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, SignInPurpose value);

namespace event {
// A whole `Event`: its object with "event" first, then its fields in declared order,
// absent optional fields left out.
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Event& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Event& value);
}  // namespace event

// The line that stands in for an event that cannot be described.
inline constexpr std::string_view kFallbackEventLine =
    "{\"event\":\"error\",\"code\":\"spawn_failed\",\"message\":\"Vantrel could not describe what just happened.\"}\n";

// The event as one line of compact JSON and a line feed. Never fails: should the event
// not describe, the fixed error line stands in for it.
[[nodiscard]] std::string format_event_line(const Event& event);

// Appends the line of one `server-log` event: byte for byte what format_event_line gives
// for event::ServerLog{server_id, line, stream}, without building the event. For the
// console's hot path, where lines come by the thousand.
void append_server_log_line(std::string& out, std::string_view server_id, std::string_view line,
                            std::string_view stream);

// Hands the line of one `console-response` event to `write` in pieces of about 64 KiB:
// joined, byte for byte what format_event_line gives for it. The whole line is never
// held, so a reply of control characters, each escaped in six bytes, costs no more than
// the reply itself.
void write_console_response_line(const event::ConsoleResponse& response,
                                 const std::function<void(std::string_view piece)>& write);

// Reads one event line as a worker writes it (the line feed may be left off).
[[nodiscard]] std::expected<Event, core::json::ReadError> parse_event_line(std::string_view line);

}  // namespace vantrel::game::protocol
