#include "game/cli/descriptor_argument.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "supervisor/read_file.hpp"

namespace vantrel::game::cli {

std::string path_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

std::filesystem::path descriptor_path(std::string_view argument) {
  std::string text(argument);
  struct stat status {};
  if (::stat(text.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return std::filesystem::path(text);
  // operator/ lets an absolute argument replace "games".
  return std::filesystem::path("games") / std::filesystem::path(text) / "game.json";
}

std::expected<core::json::Value, std::string> read_json_file(std::string_view path) {
  auto bytes = supervisor::read_whole_file(std::string(path));
  if (!bytes) return std::unexpected(fmt::format("Cannot read {}.", path));
  auto value = core::json::parse_value(*bytes);
  if (!value) return std::unexpected(fmt::format("{} must contain valid JSON.", path));
  return std::move(*value);
}

std::expected<LoadedDescriptor, std::string> load_descriptor_document(std::string_view argument) {
  auto value = read_json_file(path_text(descriptor_path(argument)));
  if (!value) return std::unexpected(std::move(value.error()));
  auto descriptor = core::descriptor::deserialize_game_descriptor(*value);
  if (!descriptor) return std::unexpected(std::string("This game's descriptor cannot be read."));
  return LoadedDescriptor{std::move(*value), std::move(*descriptor)};
}

std::expected<core::descriptor::GameDescriptor, std::string> load_descriptor_arg(std::string_view argument) {
  auto loaded = load_descriptor_document(argument);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->descriptor);
}

}  // namespace vantrel::game::cli
