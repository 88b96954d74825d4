#include "game/protocol/game_requests.hpp"

namespace vantrel::game::protocol::command {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr json::Shape<Fetch, 7> kFetch{"struct variant Command::Fetch",
                                       "struct variant Command::Fetch with 7 elements",
                                       {
                                           json::field<&Fetch::server_id>("serverId", Presence::required),
                                           json::field<&Fetch::descriptor>("descriptor", Presence::required),
                                           json::field<&Fetch::runtime_root>("runtimeRoot", Presence::required),
                                           json::field<&Fetch::licence_accepted>("licenceAccepted"),
                                           json::field<&Fetch::runtime_version, WriteRule::skip_none>("runtimeVersion"),
                                           json::field<&Fetch::java_path, WriteRule::skip_none>("javaPath"),
                                           json::field<&Fetch::target, WriteRule::skip_none>("target"),
                                       }};

constexpr json::Shape<Start, 13> kStart{
    "struct variant Command::Start",
    "struct variant Command::Start with 13 elements",
    {
        json::field<&Start::server_id>("serverId", Presence::required),
        json::field<&Start::descriptor>("descriptor", Presence::required),
        json::field<&Start::server_dir>("serverDir", Presence::required),
        json::field<&Start::runtime_root>("runtimeRoot", Presence::required),
        json::field<&Start::server_name>("serverName"),
        json::field<&Start::settings>("settings"),
        json::field<&Start::secrets>("secrets"),
        json::field<&Start::bind_address, WriteRule::skip_none>("bindAddress"),
        json::field<&Start::licence_accepted>("licenceAccepted"),
        json::field<&Start::runtime_version, WriteRule::skip_none>("runtimeVersion"),
        json::field<&Start::java_path, WriteRule::skip_none>("javaPath"),
        json::field<&Start::import_folder, WriteRule::skip_none>("import"),
        json::field<&Start::runtime_fetched>("runtimeFetched"),
    }};

}  // namespace

json::Status read_value(const json::Node& node, Fetch& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kFetch, ctx);
}
void write_value(json::Node& out, const Fetch& value) { json::write_record(out, value, kFetch); }

json::Status read_value(const json::Node& node, Start& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStart, ctx);
}
void write_value(json::Node& out, const Start& value) { json::write_record(out, value, kStart); }

}  // namespace vantrel::game::protocol::command
