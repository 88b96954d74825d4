#include "game/cli/descriptor_argument.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/unicode.hpp"
#include "game/cli/failure_details.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::cli {

std::string path_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

std::filesystem::path descriptor_path(std::string_view argument) {
  std::string text(argument);
  struct stat status {};
  if (::stat(text.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return std::filesystem::path(text);
  // operator/ lets an absolute argument replace "games".
  return std::filesystem::path("games") / std::filesystem::path(text) / "game.json";
}

namespace {

struct JsonFileText {
  std::string bytes;
  core::json::Value value;
};

// `bytes` is what was read of the file at `path`.
std::expected<JsonFileText, std::string> json_file_text(std::string_view path, std::expected<std::string, int> bytes) {
  if (!bytes) return std::unexpected(fmt::format("Cannot read {}.", path));
  auto value = core::json::parse_value(*bytes);
  if (!value) {
    note_failure_detail(fmt::format("{}: {}", path, value.error().text()));
    return std::unexpected(fmt::format("{} must contain valid JSON.", path));
  }
  return JsonFileText{std::move(*bytes), std::move(*value)};
}

// The reader's own account of why a document is not a descriptor. The document was read
// as a value, which keeps no positions; the typed reader is run once more over the text,
// where it knows the line and column of every value, only to tell where the fault lies.
std::string descriptor_fault(std::string_view path, std::string_view text, const std::string& value_fault) {
  if (auto node = core::json::parse_node(text)) {
    auto again = core::json::read_from_node<core::descriptor::GameDescriptor>(*node);
    if (!again) return fmt::format("{}: {}", path, again.error().text());
  }
  return fmt::format("{}: {}", path, value_fault);
}

}  // namespace

std::expected<core::json::Value, std::string> read_json_file(std::string_view path) {
  // A file named on the command line may be a pipe (`--secrets-file <(...)`) on purpose.
  auto file = json_file_text(path, supervisor::read_whole_stream(std::string(path)));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->value);
}

std::expected<LoadedDescriptor, std::string> load_descriptor_document(std::string_view argument) {
  std::string path = path_text(descriptor_path(argument));
  auto file = json_file_text(path, supervisor::read_whole_file(path));
  if (!file) return std::unexpected(std::move(file.error()));
  auto descriptor = core::descriptor::deserialize_game_descriptor(file->value);
  if (!descriptor) {
    note_failure_detail(descriptor_fault(path, file->bytes, descriptor.error().message));
    return std::unexpected(std::string("This game's descriptor cannot be read."));
  }
  return LoadedDescriptor{std::move(file->value), std::move(*descriptor)};
}

std::expected<core::descriptor::GameDescriptor, std::string> load_descriptor_arg(std::string_view argument) {
  auto loaded = load_descriptor_document(argument);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->descriptor);
}

}  // namespace vantrel::game::cli
