#include "game/protocol/minecraft_files.hpp"

#include <map>

namespace vantrel::game::protocol {

namespace json = core::json;
using json::Presence;
using json::WriteRule;

namespace {

constexpr json::Shape<Op, 4> kOp{"struct Op",
                                 "struct Op with 4 elements",
                                 {
                                     json::field<&Op::uuid>("uuid", Presence::required),
                                     json::field<&Op::name>("name", Presence::required),
                                     json::field<&Op::level>("level", Presence::required),
                                     json::field<&Op::bypasses_player_limit>("bypassesPlayerLimit", Presence::required),
                                 }};

constexpr json::Shape<Listed, 2> kListed{"struct Listed",
                                         "struct Listed with 2 elements",
                                         {
                                             json::field<&Listed::uuid>("uuid", Presence::required),
                                             json::field<&Listed::name>("name", Presence::required),
                                         }};

constexpr json::Shape<Banned, 6> kBanned{"struct Banned",
                                         "struct Banned with 6 elements",
                                         {
                                             json::field<&Banned::uuid>("uuid", Presence::required),
                                             json::field<&Banned::name>("name", Presence::required),
                                             json::field<&Banned::created>("created", Presence::required),
                                             json::field<&Banned::source>("source", Presence::required),
                                             json::field<&Banned::expires>("expires", Presence::required),
                                             json::field<&Banned::reason>("reason", Presence::required),
                                         }};

json::Status read_server_properties_member(const json::Node& node, MinecraftFiles& out, json::ReadContext& ctx) {
  return read_server_properties(node, out.server_properties, ctx);
}

bool write_server_properties_member(json::Node& out, const MinecraftFiles& files) {
  if (!files.server_properties) return false;
  write_value(out, *files.server_properties);
  return true;
}

constexpr json::Shape<MinecraftFiles, 5> kMinecraftFiles{
    "struct MinecraftFiles",
    "",
    {
        json::field<&MinecraftFiles::eula>("eula"),
        json::Field<MinecraftFiles>{"serverProperties", Presence::defaulted, read_server_properties_member,
                                    write_server_properties_member},
        json::field<&MinecraftFiles::ops, WriteRule::skip_none>("ops"),
        json::field<&MinecraftFiles::whitelist, WriteRule::skip_none>("whitelist"),
        json::field<&MinecraftFiles::banned_add>("bannedAdd"),
    }};

constexpr std::string_view kPairShape = "a tuple of size 2";

}  // namespace

json::Status read_server_properties(const json::Node& node, std::optional<std::vector<PropertyPair>>& out,
                                    json::ReadContext& ctx) {
  if (node.kind == json::Node::Kind::null) {
    out.reset();
    return {};
  }
  std::vector<PropertyPair> pairs;
  if (node.kind == json::Node::Kind::array) {
    if (auto r = read_value(node, pairs, ctx); !r) return r;
  } else if (node.kind == json::Node::Kind::object) {
    std::map<std::string_view, std::size_t> places;  // key -> its pair
    for (const auto& [key, member] : node.members) {
      std::string value;
      if (auto r = read_value(member, value, ctx); !r) return r;
      if (const auto seen = places.find(key); seen != places.end()) {
        pairs[seen->second].value = std::move(value);
      } else {
        places.emplace(key, pairs.size());
        pairs.push_back(PropertyPair{key, std::move(value)});
      }
    }
  } else {
    return std::unexpected(json::invalid_type(node, "a map or a sequence"));
  }
  out = std::move(pairs);
  return {};
}

json::Status read_value(const json::Node& node, PropertyPair& out, json::ReadContext& ctx) {
  if (node.kind != json::Node::Kind::array) return std::unexpected(json::invalid_type(node, kPairShape));
  if (node.items.size() != 2) return std::unexpected(json::invalid_length(node.items.size(), kPairShape, node));
  PropertyPair pair;
  if (auto r = read_value(node.items[0], pair.key, ctx); !r) return r;
  if (auto r = read_value(node.items[1], pair.value, ctx); !r) return r;
  out = std::move(pair);
  return {};
}

void write_value(json::Node& out, const PropertyPair& value) {
  out.kind = json::Node::Kind::array;
  out.items.resize(2);
  write_value(out.items[0], value.key);
  write_value(out.items[1], value.value);
}

json::Status read_value(const json::Node& node, Op& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kOp, ctx);
}
void write_value(json::Node& out, const Op& value) { json::write_record(out, value, kOp); }

json::Status read_value(const json::Node& node, Listed& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kListed, ctx);
}
void write_value(json::Node& out, const Listed& value) { json::write_record(out, value, kListed); }

json::Status read_value(const json::Node& node, Banned& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kBanned, ctx);
}
void write_value(json::Node& out, const Banned& value) { json::write_record(out, value, kBanned); }

json::Status read_value(const json::Node& node, MinecraftFiles& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kMinecraftFiles, ctx);
}
void write_value(json::Node& out, const MinecraftFiles& value) { json::write_record(out, value, kMinecraftFiles); }

}  // namespace vantrel::game::protocol
