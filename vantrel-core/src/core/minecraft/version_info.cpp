#include "core/minecraft/version_info.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::core::minecraft {
namespace {

using json::field;
using json::Presence;
using json::WriteRule;

// Field order here is the order of `VersionInfoField`.
constexpr json::Shape<VersionInfo, 12> kVersionInfoShape{
    .expected = "struct VersionInfo",
    .short_array = "",
    .fields = {field<&VersionInfo::id>("id", Presence::required), field<&VersionInfo::type>("type", Presence::required),
               field<&VersionInfo::mainClass>("mainClass"), field<&VersionInfo::releaseTime>("releaseTime"),
               field<&VersionInfo::time>("time"), field<&VersionInfo::libraries>("libraries"),
               field<&VersionInfo::arguments, WriteRule::skip_none>("arguments"),
               field<&VersionInfo::minecraftArguments, WriteRule::skip_none>("minecraftArguments"),
               field<&VersionInfo::assetIndex, WriteRule::skip_none>("assetIndex"),
               field<&VersionInfo::logging, WriteRule::skip_none>("logging"),
               field<&VersionInfo::data, WriteRule::skip_none>("data"),
               field<&VersionInfo::processors, WriteRule::skip_none>("processors")},
    .extra = &VersionInfo::extra,
    .forms = json::Forms::object_only,
};

constexpr json::Shape<PartialVersionInfo, 11> kPartialVersionInfoShape{
    .expected = "struct PartialVersionInfo",
    .short_array = "struct PartialVersionInfo with 11 elements",
    .fields = {field<&PartialVersionInfo::id>("id", Presence::required),
               field<&PartialVersionInfo::inheritsFrom>("inheritsFrom"),
               field<&PartialVersionInfo::releaseTime>("releaseTime"), field<&PartialVersionInfo::time>("time"),
               field<&PartialVersionInfo::type>("type"),
               field<&PartialVersionInfo::mainClass, WriteRule::skip_none>("mainClass"),
               field<&PartialVersionInfo::minecraftArguments, WriteRule::skip_none>("minecraftArguments"),
               field<&PartialVersionInfo::arguments, WriteRule::skip_none>("arguments"),
               field<&PartialVersionInfo::libraries>("libraries"),
               field<&PartialVersionInfo::data, WriteRule::skip_none>("data"),
               field<&PartialVersionInfo::processors, WriteRule::skip_none>("processors")},
};

static_assert(kVersionInfoShape.fields[static_cast<std::size_t>(VersionInfoField::id)].key == "id");
static_assert(kVersionInfoShape.fields[static_cast<std::size_t>(VersionInfoField::libraries)].key == "libraries");
static_assert(kVersionInfoShape.fields[static_cast<std::size_t>(VersionInfoField::processors)].key == "processors");

}  // namespace

json::Status read_value(const json::Node& node, VersionInfo& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kVersionInfoShape, ctx);
}
json::Status read_value(const json::Node& node, PartialVersionInfo& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kPartialVersionInfoShape, ctx);
}

void write_value(json::Node& out, const VersionInfo& value) { json::write_record(out, value, kVersionInfoShape); }
void write_value(json::Node& out, const PartialVersionInfo& value) {
  json::write_record(out, value, kPartialVersionInfoShape);
}

std::optional<VersionInfoField> version_info_field_of(std::string_view key) {
  if (auto index = json::field_index(kVersionInfoShape, key)) return static_cast<VersionInfoField>(*index);
  return std::nullopt;
}

std::expected<VersionInfo, json::ReadError> version_info_from_value(json::Value value) {
  return json::read_from_value<VersionInfo>(std::move(value));
}

std::expected<PartialVersionInfo, json::ReadError> partial_version_info_from_value(json::Value value) {
  return json::read_from_value<PartialVersionInfo>(std::move(value));
}

}  // namespace vantrel::core::minecraft
