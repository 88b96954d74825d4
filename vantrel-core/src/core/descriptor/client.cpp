#include "core/descriptor/client.hpp"

namespace vantrel::core::descriptor {
namespace {

constexpr json::EnumShape<3> store_kind_shape{{"steam", "xbox", "other"}, 2};
constexpr json::EnumShape<3> join_method_shape{{"url", "args", "info"}, 2};

constexpr json::Shape<ClientStore, 6> client_store_shape{
    "struct ClientStore",
    "",
    {{
        json::field<&ClientStore::store>("store"),
        json::field<&ClientStore::app_id>("appId"),
        json::field<&ClientStore::package_family_name>("packageFamilyName"),
        json::field<&ClientStore::application_id>("applicationId"),
        json::field<&ClientStore::store_id>("storeId"),
        json::field<&ClientStore::join>("join"),
    }},
};

constexpr json::Shape<Client, 5> client_shape{
    "struct Client",
    "",
    {{
        json::field<&Client::join_url>("joinUrl"),
        json::field<&Client::srv>("srv"),
        json::field<&Client::join_hint>("joinHint"),
        json::field<&Client::join_args>("joinArgs"),
        json::field<&Client::stores>("stores"),
    }},
};

}  // namespace

json::Status read_value(const json::Node& node, StoreKind& out, json::ReadContext&) {
  return json::read_enum(node, out, store_kind_shape);
}
json::Status read_value(const json::Node& node, JoinMethod& out, json::ReadContext&) {
  return json::read_enum(node, out, join_method_shape);
}
json::Status read_value(const json::Node& node, ClientStore& out, json::ReadContext& ctx) {
  return json::read_record(node, out, client_store_shape, ctx);
}
json::Status read_value(const json::Node& node, Client& out, json::ReadContext& ctx) {
  return json::read_record(node, out, client_shape, ctx);
}
void write_value(json::Node& out, StoreKind value) { json::write_enum(out, value, store_kind_shape); }
void write_value(json::Node& out, JoinMethod value) { json::write_enum(out, value, join_method_shape); }
void write_value(json::Node& out, const ClientStore& value) { json::write_record(out, value, client_store_shape); }
void write_value(json::Node& out, const Client& value) { json::write_record(out, value, client_shape); }

}  // namespace vantrel::core::descriptor
