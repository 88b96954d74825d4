// The game a command works on, given as one argument: the path of a game.json, or the
// slug of a game in the catalogue folder "games" of the current folder. Also the JSON
// file reader the command line uses for descriptors, settings, secrets and link files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/box.hpp"
#include "core/json/value.hpp"

namespace vantrel::game::cli {

// The argument itself when it names a regular file (links followed); otherwise
// games/<argument>/game.json, where an absolute argument replaces the "games" part.
[[nodiscard]] std::filesystem::path descriptor_path(std::string_view argument);

// The file's JSON document of any kind; the file may be a pipe, read to its end. Errors:
// "Cannot read {}." and "{} must contain valid JSON.", with the path as given; the second
// notes the parser's message with the line and column of the fault as a failure detail.
[[nodiscard]] std::expected<core::json::Value, std::string> read_json_file(std::string_view path);

// The descriptor the argument names. A document that is not a descriptor gives
// "This game's descriptor cannot be read." and notes the reader's own message, with the
// line and column of the faulty value where it knows them, as a failure detail.
[[nodiscard]] std::expected<core::descriptor::GameDescriptor, std::string> load_descriptor_arg(
    std::string_view argument);

// The descriptor together with the document it was read from, for a run that hands the
// document on to the runner. Errors as load_descriptor_arg.
struct LoadedDescriptor {
  core::json::Box document;
  core::descriptor::GameDescriptor descriptor;
};
[[nodiscard]] std::expected<LoadedDescriptor, std::string> load_descriptor_document(std::string_view argument);

// A path as text for messages; bytes that are not UTF-8 are replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace vantrel::game::cli
