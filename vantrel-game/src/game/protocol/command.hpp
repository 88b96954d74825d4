// `Command`: one request of the supervise and host protocols, a tagged union whose tag
// is the request object's own member "cmd". A tag that names no request reads as
// `command::Unknown`, so a newer client's requests do not make a line unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "game/protocol/game_requests.hpp"
#include "game/protocol/minecraft_request.hpp"
#include "game/protocol/request_id.hpp"

namespace vantrel::game::protocol {

// The number of this protocol, which `hello` names and `ready` answers with.
inline constexpr std::uint32_t kProtocolVersion = 1;

namespace command {

struct Hello {
  static constexpr std::string_view tag = "hello";

  std::uint32_t protocol = 0;
  std::optional<std::string> seal_key{};  // 64 hexadecimal digits

  friend bool operator==(const Hello&, const Hello&) = default;
};

struct StartTunnel {
  static constexpr std::string_view tag = "start-tunnel";

  std::string server_id{};
  std::string bin_path{};   // the tunnel program
  std::string conf_path{};  // its configuration file, passed after "-c"

  friend bool operator==(const StartTunnel&, const StartTunnel&) = default;
};

struct Console {
  static constexpr std::string_view tag = "console";

  std::string server_id{};
  std::string command{};              // the console line to deliver
  std::optional<RequestId> req_id{};  // echoed in the console-response

  friend bool operator==(const Console&, const Console&) = default;
};

struct Stop {
  static constexpr std::string_view tag = "stop";

  std::string server_id{};

  friend bool operator==(const Stop&, const Stop&) = default;
};

struct Status {
  static constexpr std::string_view tag = "status";
  static constexpr bool fieldless = true;

  friend bool operator==(const Status&, const Status&) = default;
};

struct Shutdown {
  static constexpr std::string_view tag = "shutdown";
  static constexpr bool fieldless = true;

  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

struct ExtensionStatus {
  static constexpr std::string_view tag = "extension-status";

  std::string extension{};
  std::string runtime_root{};           // the runner refuses an empty one
  std::optional<std::string> req_id{};  // echoed in the answer

  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

struct ExtensionForget {
  static constexpr std::string_view tag = "extension-forget";

  std::string extension{};
  std::string runtime_root{};
  std::optional<std::string> req_id{};

  friend bool operator==(const ExtensionForget&, const ExtensionForget&) = default;
};

struct PromptAnswer {
  static constexpr std::string_view tag = "prompt-answer";

  std::string server_id{};
  std::string prompt_id{};
  std::string value{};  // the `value` of the chosen option

  friend bool operator==(const PromptAnswer&, const PromptAnswer&) = default;
};

// Any other tag text. It carries nothing but the tag, kept for diagnostics.
struct Unknown {
  static constexpr bool catch_all = true;

  std::string tag{};

  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace command

// Alternatives in declaration order; the order also fixes each variant's array form.
using Command =
    std::variant<command::Hello, command::Fetch, command::Start, command::StartMinecraft, command::StartTunnel,
                 command::Console, command::Stop, command::Status, command::Shutdown, command::ExtensionStatus,
                 command::ExtensionForget, command::PromptAnswer, command::Unknown>;

namespace command {

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Hello& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Hello& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, StartTunnel& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const StartTunnel& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Console& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Console& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Stop& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Stop& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, ExtensionStatus& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const ExtensionStatus& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, ExtensionForget& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const ExtensionForget& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, PromptAnswer& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const PromptAnswer& value);

// A whole `Command`, in object form or in the array form whose first element is the
// tag and whose further elements are the variant's fields by position. (Declared here
// so that argument-dependent lookup finds it for the variant type.)
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Command& out, core::json::ReadContext& ctx);
// Object form, "cmd" first, then the variant's members in declared order.
void write_value(core::json::Node& out, const Command& value);

}  // namespace command

// The tag text of a command ("stop"; for `command::Unknown` the text it was sent with).
[[nodiscard]] std::string_view command_tag(const Command& command);

// Reads a command from a request object with the field rules of the protocol; the
// object form only, as the host takes requests from its socket clients.
[[nodiscard]] std::expected<Command, core::json::ReadError> read_command_object(const core::json::Value& object);

}  // namespace vantrel::game::protocol
