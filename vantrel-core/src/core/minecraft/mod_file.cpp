#include "core/minecraft/mod_file.hpp"

namespace vantrel::core::minecraft {
namespace {

using json::field;
using json::Presence;

constexpr json::Shape<ModFile, 4> kModFileShape{
    .expected = "struct ModFile",
    .short_array = "struct ModFile with 4 elements",
    .fields = {field<&ModFile::url>("url", Presence::required),
               field<&ModFile::filename>("filename", Presence::required), field<&ModFile::sha1>("sha1"),
               field<&ModFile::pinned>("pinned")},
};

}  // namespace

json::Status read_value(const json::Node& node, ModFile& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kModFileShape, ctx);
}

void write_value(json::Node& out, const ModFile& value) { json::write_record(out, value, kModFileShape); }

std::expected<ModFile, json::ReadError> read_mod_file(std::string_view text) {
  return json::read_from_text<ModFile>(text);
}

}  // namespace vantrel::core::minecraft
