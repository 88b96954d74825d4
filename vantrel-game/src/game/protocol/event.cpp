#include "game/protocol/event.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/protocol/tagged_union.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr TaggedUnionForm kEventForm{"event", "internally tagged enum Event", false};

constexpr json::EnumShape<2> kSignInPurpose{{"server", "download"}, std::nullopt};

constexpr json::Shape<PlayerEntry, 3> kPlayerEntry{
    "struct PlayerEntry",
    "struct PlayerEntry with 3 elements",
    {
        json::field<&PlayerEntry::name>("name", Presence::required),
        json::field<&PlayerEntry::platform_id, WriteRule::skip_none>("platformId"),
        json::field<&PlayerEntry::platform, WriteRule::skip_none>("platform"),
    }};

constexpr json::Shape<ServerStateEntry, 2> kServerStateEntry{
    "struct ServerStateEntry",
    "struct ServerStateEntry with 2 elements",
    {
        json::field<&ServerStateEntry::server_id>("serverId", Presence::required),
        json::field<&ServerStateEntry::state>("state", Presence::required),
    }};

constexpr json::Shape<PromptOption, 2> kPromptOption{"struct PromptOption",
                                                     "struct PromptOption with 2 elements",
                                                     {
                                                         json::field<&PromptOption::value>("value", Presence::required),
                                                         json::field<&PromptOption::label>("label", Presence::required),
                                                     }};

}  // namespace

json::Status read_value(const json::Node& node, PlayerEntry& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kPlayerEntry, ctx);
}
void write_value(json::Node& out, const PlayerEntry& value) { json::write_record(out, value, kPlayerEntry); }

json::Status read_value(const json::Node& node, ServerStateEntry& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kServerStateEntry, ctx);
}
void write_value(json::Node& out, const ServerStateEntry& value) { json::write_record(out, value, kServerStateEntry); }

json::Status read_value(const json::Node& node, PromptOption& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kPromptOption, ctx);
}
void write_value(json::Node& out, const PromptOption& value) { json::write_record(out, value, kPromptOption); }

json::Status read_value(const json::Node& node, SignInPurpose& out, json::ReadContext&) {
  return json::read_enum(node, out, kSignInPurpose);
}
void write_value(json::Node& out, SignInPurpose value) { json::write_enum(out, value, kSignInPurpose); }

namespace event {

// The fields of each kind. They live in this namespace, beside the kinds, so that the
// union's reader and writer find them; nothing outside this file needs them.
namespace {

// `cpuSeconds`: a time that is not finite is written null, and null reads back as NaN.
constexpr json::Field<Stats> cpu_seconds_field{
    "cpuSeconds",
    Presence::required,
    [](const json::Node& node, Stats& record, json::ReadContext& ctx) -> json::Status {
      if (node.kind == json::Node::Kind::null) {
        record.cpu_seconds = std::numeric_limits<double>::quiet_NaN();
        return {};
      }
      return read_value(node, record.cpu_seconds, ctx);
    },
    [](json::Node& out, const Stats& record) -> bool {
      if (std::isfinite(record.cpu_seconds)) {
        write_value(out, record.cpu_seconds);
      } else {
        out.kind = json::Node::Kind::null;
      }
      return true;
    },
};

constexpr json::Shape<Ready, 4> kReady{"struct variant Event::Ready",
                                       "struct variant Event::Ready with 4 elements",
                                       {
                                           json::field<&Ready::protocol>("protocol", Presence::required),
                                           json::field<&Ready::version>("version", Presence::required),
                                           json::field<&Ready::features>("features", Presence::required),
                                           json::field<&Ready::build>("build", Presence::required),
                                       }};

constexpr json::Shape<FetchProgress, 5> kFetchProgress{
    "struct variant Event::FetchProgress",
    "struct variant Event::FetchProgress with 5 elements",
    {
        json::field<&FetchProgress::server_id>("serverId", Presence::required),
        json::field<&FetchProgress::phase>("phase", Presence::required),
        json::field<&FetchProgress::received, WriteRule::skip_none>("received"),
        json::field<&FetchProgress::total, WriteRule::skip_none>("total"),
        json::field<&FetchProgress::message, WriteRule::skip_none>("message"),
    }};

constexpr json::Shape<FetchComplete, 3> kFetchComplete{
    "struct variant Event::FetchComplete",
    "struct variant Event::FetchComplete with 3 elements",
    {
        json::field<&FetchComplete::server_id>("serverId", Presence::required),
        json::field<&FetchComplete::runtime_dir>("runtimeDir", Presence::required),
        json::field<&FetchComplete::build_id>("buildId", Presence::required),
    }};

constexpr json::Shape<ServerLog, 3> kServerLog{"struct variant Event::ServerLog",
                                               "struct variant Event::ServerLog with 3 elements",
                                               {
                                                   json::field<&ServerLog::server_id>("serverId", Presence::required),
                                                   json::field<&ServerLog::line>("line", Presence::required),
                                                   json::field<&ServerLog::stream>("stream", Presence::required),
                                               }};

constexpr json::Shape<ServerPorts, 2> kServerPorts{
    "struct variant Event::ServerPorts",
    "struct variant Event::ServerPorts with 2 elements",
    {
        json::field<&ServerPorts::server_id>("serverId", Presence::required),
        json::field<&ServerPorts::ports>("ports", Presence::required),
    }};

constexpr json::Shape<ServerStarted, 1> kServerStarted{
    "struct variant Event::ServerStarted",
    "struct variant Event::ServerStarted with 1 element",
    {json::field<&ServerStarted::server_id>("serverId", Presence::required)}};

constexpr json::Shape<TunnelStarted, 1> kTunnelStarted{
    "struct variant Event::TunnelStarted",
    "struct variant Event::TunnelStarted with 1 element",
    {json::field<&TunnelStarted::server_id>("serverId", Presence::required)}};

constexpr json::Shape<TunnelHandshakeFailed, 1> kTunnelHandshakeFailed{
    "struct variant Event::TunnelHandshakeFailed",
    "struct variant Event::TunnelHandshakeFailed with 1 element",
    {json::field<&TunnelHandshakeFailed::server_id>("serverId", Presence::required)}};

constexpr json::Shape<TunnelFailed, 2> kTunnelFailed{
    "struct variant Event::TunnelFailed",
    "struct variant Event::TunnelFailed with 2 elements",
    {
        json::field<&TunnelFailed::server_id>("serverId", Presence::required),
        json::field<&TunnelFailed::message>("message", Presence::required),
    }};

constexpr json::Shape<Players, 4> kPlayers{"struct variant Event::Players",
                                           "struct variant Event::Players with 4 elements",
                                           {
                                               json::field<&Players::server_id>("serverId", Presence::required),
                                               json::field<&Players::count>("count", Presence::required),
                                               json::field<&Players::max, WriteRule::skip_none>("max"),
                                               json::field<&Players::players>("players", Presence::required),
                                           }};

constexpr json::Shape<Stats, 3> kStats{"struct variant Event::Stats",
                                       "struct variant Event::Stats with 3 elements",
                                       {
                                           json::field<&Stats::server_id>("serverId", Presence::required),
                                           json::field<&Stats::rss_kb>("rssKb", Presence::required),
                                           cpu_seconds_field,
                                       }};

constexpr json::Shape<ConsoleResponse, 3> kConsoleResponse{
    "struct variant Event::ConsoleResponse",
    "struct variant Event::ConsoleResponse with 3 elements",
    {
        json::field<&ConsoleResponse::server_id>("serverId", Presence::required),
        json::field<&ConsoleResponse::req_id, WriteRule::skip_none>("reqId"),
        json::field<&ConsoleResponse::response>("response", Presence::required),
    }};

constexpr json::Shape<ServerStopped, 2> kServerStopped{
    "struct variant Event::ServerStopped",
    "struct variant Event::ServerStopped with 2 elements",
    {
        json::field<&ServerStopped::server_id>("serverId", Presence::required),
        json::field<&ServerStopped::code, WriteRule::skip_none>("code"),
    }};

constexpr json::Shape<ServerCrashed, 3> kServerCrashed{
    "struct variant Event::ServerCrashed",
    "struct variant Event::ServerCrashed with 3 elements",
    {
        json::field<&ServerCrashed::server_id>("serverId", Presence::required),
        json::field<&ServerCrashed::code, WriteRule::skip_none>("code"),
        json::field<&ServerCrashed::tail>("tail", Presence::required),
    }};

constexpr json::Shape<Status, 1> kStatus{"struct variant Event::Status",
                                         "struct variant Event::Status with 1 element",
                                         {json::field<&Status::servers>("servers", Presence::required)}};

constexpr json::Shape<Error, 4> kError{"struct variant Event::Error",
                                       "struct variant Event::Error with 4 elements",
                                       {
                                           json::field<&Error::server_id, WriteRule::skip_none>("serverId"),
                                           json::field<&Error::code>("code", Presence::required),
                                           json::field<&Error::message>("message", Presence::required),
                                           json::field<&Error::req_id, WriteRule::skip_none>("reqId"),
                                       }};

constexpr json::Shape<SignIn, 5> kSignIn{
    "struct variant Event::SignIn",
    "struct variant Event::SignIn with 5 elements",
    {
        json::field<&SignIn::server_id>("serverId", Presence::required),
        json::field<&SignIn::purpose>("purpose", Presence::required),
        json::field<&SignIn::url>("url", Presence::required),
        json::field<&SignIn::code, WriteRule::skip_none>("code"),
        json::field<&SignIn::expires_in_secs, WriteRule::skip_none>("expiresInSecs"),
    }};

constexpr json::Shape<SignedIn, 2> kSignedIn{"struct variant Event::SignedIn",
                                             "struct variant Event::SignedIn with 2 elements",
                                             {
                                                 json::field<&SignedIn::server_id>("serverId", Presence::required),
                                                 json::field<&SignedIn::purpose>("purpose", Presence::required),
                                             }};

constexpr json::Shape<Prompt, 6> kPrompt{"struct variant Event::Prompt",
                                         "struct variant Event::Prompt with 6 elements",
                                         {
                                             json::field<&Prompt::server_id>("serverId", Presence::required),
                                             json::field<&Prompt::prompt_id>("promptId", Presence::required),
                                             json::field<&Prompt::kind>("kind", Presence::required),
                                             json::field<&Prompt::title>("title", Presence::required),
                                             json::field<&Prompt::message, WriteRule::skip_none>("message"),
                                             json::field<&Prompt::options>("options", Presence::required),
                                         }};

constexpr json::Shape<PromptClosed, 2> kPromptClosed{
    "struct variant Event::PromptClosed",
    "struct variant Event::PromptClosed with 2 elements",
    {
        json::field<&PromptClosed::server_id>("serverId", Presence::required),
        json::field<&PromptClosed::prompt_id>("promptId", Presence::required),
    }};

constexpr json::Shape<ExtensionStatus, 5> kExtensionStatus{
    "struct variant Event::ExtensionStatus",
    "struct variant Event::ExtensionStatus with 5 elements",
    {
        json::field<&ExtensionStatus::extension>("extension", Presence::required),
        json::field<&ExtensionStatus::signed_in, WriteRule::skip_none>("signedIn"),
        json::field<&ExtensionStatus::account, WriteRule::skip_none>("account"),
        json::field<&ExtensionStatus::lapsed, WriteRule::skip_none>("lapsed"),
        json::field<&ExtensionStatus::req_id, WriteRule::skip_none>("reqId"),
    }};

// Every kind's table, found by the kind's type.
constexpr const auto& shape_of(const Ready*) { return kReady; }
constexpr const auto& shape_of(const FetchProgress*) { return kFetchProgress; }
constexpr const auto& shape_of(const FetchComplete*) { return kFetchComplete; }
constexpr const auto& shape_of(const ServerLog*) { return kServerLog; }
constexpr const auto& shape_of(const ServerPorts*) { return kServerPorts; }
constexpr const auto& shape_of(const ServerStarted*) { return kServerStarted; }
constexpr const auto& shape_of(const TunnelStarted*) { return kTunnelStarted; }
constexpr const auto& shape_of(const TunnelHandshakeFailed*) { return kTunnelHandshakeFailed; }
constexpr const auto& shape_of(const TunnelFailed*) { return kTunnelFailed; }
constexpr const auto& shape_of(const Players*) { return kPlayers; }
constexpr const auto& shape_of(const Stats*) { return kStats; }
constexpr const auto& shape_of(const ConsoleResponse*) { return kConsoleResponse; }
constexpr const auto& shape_of(const ServerStopped*) { return kServerStopped; }
constexpr const auto& shape_of(const ServerCrashed*) { return kServerCrashed; }
constexpr const auto& shape_of(const Status*) { return kStatus; }
constexpr const auto& shape_of(const Error*) { return kError; }
constexpr const auto& shape_of(const SignIn*) { return kSignIn; }
constexpr const auto& shape_of(const SignedIn*) { return kSignedIn; }
constexpr const auto& shape_of(const Prompt*) { return kPrompt; }
constexpr const auto& shape_of(const PromptClosed*) { return kPromptClosed; }
constexpr const auto& shape_of(const ExtensionStatus*) { return kExtensionStatus; }

}  // namespace

// The kinds with fields, read and written by their tables.
template <class T>
requires requires(const T* t) { shape_of(t); }
json::Status read_value(const json::Node& node, T& out, json::ReadContext& ctx) {
  return json::read_record(node, out, shape_of(static_cast<const T*>(nullptr)), ctx);
}

template <class T>
requires requires(const T* t) { shape_of(t); }
void write_value(json::Node& out, const T& value) {
  json::write_record(out, value, shape_of(static_cast<const T*>(nullptr)));
}

json::Status read_value(const json::Node& node, Event& out, json::ReadContext& ctx) {
  return read_tagged_union(node, out, ctx, kEventForm);
}

void write_value(json::Node& out, const Event& value) { write_tagged_union(out, value, kEventForm.tag_key); }

}  // namespace event

std::string format_event_line(const Event& event) {
  try {
    json::Node node;
    event::write_value(node, event);
    std::string line = json::write_compact(node);
    line.push_back('\n');
    return line;
  } catch (const std::exception&) {
    return std::string(kFallbackEventLine);
  }
}

void append_server_log_line(std::string& out, std::string_view server_id, std::string_view line,
                            std::string_view stream) {
  // The keys and their order are those of kServerLog; the strings are quoted as the
  // compact writer quotes them.
  out += R"({"event":"server-log","serverId":)";
  json::append_quoted(out, server_id);
  out += R"(,"line":)";
  json::append_quoted(out, line);
  out += R"(,"stream":)";
  json::append_quoted(out, stream);
  out += "}\n";
}

void write_console_response_line(const event::ConsoleResponse& response,
                                 const std::function<void(std::string_view piece)>& write) {
  // A slice escapes to at most six times its size, so a piece stays near its target.
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kSlice = 4 * 1024;
  // The keys and their order are those of kConsoleResponse.
  std::string piece = R"({"event":"console-response","serverId":)";
  json::append_quoted(piece, response.server_id);
  if (response.req_id) {
    // A text or a number, written as the whole-line writer writes it.
    json::Node req_id;
    write_value(req_id, *response.req_id);
    piece += R"(,"reqId":)";
    piece += json::write_compact(req_id);
  }
  piece += R"(,"response":")";
  const std::string_view text = response.response;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    json::append_escaped(piece, text.substr(at, kSlice));
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  }
  piece += "\"}\n";
  write(piece);
}

std::expected<Event, json::ReadError> parse_event_line(std::string_view line) {
  return json::read_from_text<Event>(line);
}

}  // namespace vantrel::game::protocol
