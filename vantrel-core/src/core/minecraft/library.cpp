#include "core/minecraft/library.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::core::minecraft {
namespace {

using json::field;
using json::Presence;
using json::WriteRule;

constexpr json::Shape<Download, 4> kDownloadShape{
    .expected = "struct Download",
    .short_array = "",
    .fields = {field<&Download::path, WriteRule::skip_none>("path"), field<&Download::sha1>("sha1", Presence::required),
               field<&Download::size>("size"), field<&Download::url>("url", Presence::required)},
    .forms = json::Forms::object_only,
};

constexpr json::Shape<LibraryDownloads, 2> kLibraryDownloadsShape{
    .expected = "struct LibraryDownloads",
    .short_array = "",
    .fields = {field<&LibraryDownloads::artifact, WriteRule::skip_none>("artifact"),
               field<&LibraryDownloads::classifiers, WriteRule::skip_none>("classifiers")},
    .forms = json::Forms::object_only,
};

// Field order here is the order of `LibraryField`.
constexpr json::Shape<Library, 5> kLibraryShape{
    .expected = "struct Library",
    .short_array = "",
    .fields = {field<&Library::name>("name", Presence::required),
               field<&Library::downloads, WriteRule::skip_none>("downloads"),
               field<&Library::natives, WriteRule::skip_none>("natives"),
               field<&Library::rules, WriteRule::skip_none>("rules"),
               field<&Library::include_in_classpath>("include_in_classpath")},
    .extra = &Library::extra,
    .forms = json::Forms::object_only,
};

constexpr bool library_fields_in_enum_order() {
  constexpr LibraryField order[] = {LibraryField::name, LibraryField::downloads, LibraryField::natives,
                                    LibraryField::rules, LibraryField::include_in_classpath};
  constexpr std::string_view keys[] = {"name", "downloads", "natives", "rules", "include_in_classpath"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (kLibraryShape.fields[static_cast<std::size_t>(order[i])].key != keys[i]) return false;
  }
  return true;
}
static_assert(library_fields_in_enum_order());

}  // namespace

json::Status read_value(const json::Node& node, Download& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kDownloadShape, ctx);
}
json::Status read_value(const json::Node& node, LibraryDownloads& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kLibraryDownloadsShape, ctx);
}
json::Status read_value(const json::Node& node, Library& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kLibraryShape, ctx);
}

void write_value(json::Node& out, const Download& value) { json::write_record(out, value, kDownloadShape); }
void write_value(json::Node& out, const LibraryDownloads& value) {
  json::write_record(out, value, kLibraryDownloadsShape);
}
void write_value(json::Node& out, const Library& value) { json::write_record(out, value, kLibraryShape); }

std::variant<LibraryField, std::string> library_field_id(std::string_view key) {
  if (auto index = json::field_index(kLibraryShape, key)) return static_cast<LibraryField>(*index);
  return std::string(key);
}

std::expected<std::vector<Library>, json::ReadError> read_library_list(json::Value value) {
  return json::read_from_value<std::vector<Library>>(std::move(value));
}

std::expected<Library, json::ReadError> library_from_value(json::Value value) {
  return json::read_from_value<Library>(std::move(value));
}

std::expected<Download, json::ReadError> download_from_value(json::Value value) {
  return json::read_from_value<Download>(std::move(value));
}

std::expected<std::optional<std::map<std::string, Download>>, json::ReadError> read_classifiers_map(json::Value value) {
  return json::read_from_value<std::optional<std::map<std::string, Download>>>(std::move(value));
}

std::expected<Library, json::ReadError> read_library(std::string_view text) {
  return json::read_from_text<Library>(text);
}

std::expected<Download, json::ReadError> read_download(std::string_view text) {
  return json::read_from_text<Download>(text);
}

}  // namespace vantrel::core::minecraft
