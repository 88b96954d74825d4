#include "game/protocol/crossplay.hpp"

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr json::Shape<Target, 2> kTarget{"struct Target",
                                         "struct Target with 2 elements",
                                         {
                                             json::field<&Target::host>("host", Presence::required),
                                             json::field<&Target::port>("port", Presence::required),
                                         }};

constexpr json::Shape<DemuxSpec, 3> kDemuxSpec{
    "struct DemuxSpec",
    "struct DemuxSpec with 3 elements",
    {
        json::field<&DemuxSpec::listen_port>("listenPort", Presence::required),
        json::field<&DemuxSpec::java>("java", Presence::required),
        json::field<&DemuxSpec::signaling>("signaling", Presence::required),
    }};

constexpr json::Shape<Companion, 5> kCompanion{"struct Companion",
                                               "struct Companion with 5 elements",
                                               {
                                                   json::field<&Companion::label>("label", Presence::required),
                                                   json::field<&Companion::program>("program", Presence::required),
                                                   json::field<&Companion::args>("args"),
                                                   json::field<&Companion::cwd>("cwd", Presence::required),
                                                   json::field<&Companion::wait_for, WriteRule::skip_none>("waitFor"),
                                               }};

}  // namespace

json::Status read_value(const json::Node& node, Target& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kTarget, ctx);
}
void write_value(json::Node& out, const Target& value) { json::write_record(out, value, kTarget); }

json::Status read_value(const json::Node& node, DemuxSpec& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kDemuxSpec, ctx);
}
void write_value(json::Node& out, const DemuxSpec& value) { json::write_record(out, value, kDemuxSpec); }

json::Status read_value(const json::Node& node, Companion& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kCompanion, ctx);
}
void write_value(json::Node& out, const Companion& value) { json::write_record(out, value, kCompanion); }

}  // namespace vantrel::game::protocol
