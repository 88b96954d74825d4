// One request line of the supervise protocol turned into a `Command`, or into what the
// peer is owed when it does not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "game/protocol/command.hpp"
#include "game/protocol/event.hpp"

namespace vantrel::game::protocol {

// The longest request line, its line feed included.
inline constexpr std::size_t kMaxRequestLineBytes = 1'048'576;
// The deepest JSON nesting a request line may hold.
inline constexpr std::size_t kMaxRequestDepth = 128;

namespace line {

// The line is longer than a request may be; it was not parsed.
struct TooLong {};

// The line is not JSON (an empty line included).
struct NotJson {
  core::json::ReadError error{};
};

// The line is JSON but not a request: not an object whose "cmd" is the text of one of
// the known commands.
struct NotARequest {};

// The line names a known command, but its fields do not read; or the line names a member
// twice, anywhere in it, whatever it asks. What it names is taken from the plain reading
// of the line, where a member given twice keeps its last value.
struct BadFields {
  std::string cmd{};
  std::optional<std::string> server_id{};  // the object's "serverId", when it is text
  std::optional<RequestId> req_id{};       // the object's "reqId", when it is a text or a number
  core::json::ReadError error{};           // stays with us; the peer never sees it
  // What the peer is told instead of the general sentence, when the fault is one the
  // request names a member for.
  std::optional<std::string> fault{};
};

}  // namespace line

using RequestLine = std::variant<Command, line::TooLong, line::NotJson, line::NotARequest, line::BadFields>;

// A line of the host's socket, which takes JSON objects only, in its plain reading.
struct ObjectLine {
  core::json::Value object;
  // A key that an object of the line gives twice: the line is to be refused, whatever it
  // asks, rather than read as if its peer had meant the last one.
  std::optional<std::string> repeated_key;
};

// Reads one line (at most kMaxRequestLineBytes, its line feed included; a last line
// may lack it) in the object or the array form. A line that reads as a `Command` is
// always a `Command`, `command::Unknown` included.
[[nodiscard]] RequestLine parse_command_line(std::string_view line);

// Reads one line, which its reader has kept within kMaxRequestLineBytes, as a JSON object
// with the nesting limit of a request; nothing when it is not JSON or not an object.
[[nodiscard]] std::optional<ObjectLine> read_object_line(std::string_view line);

// What the peer sees for a request whose fields do not read: a `descriptor_invalid`
// error, and for a console request that names its server and request id, also the
// console-response that the request is waiting for.
[[nodiscard]] std::vector<Event> bad_fields_events(const line::BadFields& bad);

}  // namespace vantrel::game::protocol
