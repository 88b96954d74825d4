#include "game/runner/game_config_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/config_text.hpp"
#include "core/ini_config.hpp"
#include "core/json_config.hpp"
#include "core/minecraft/property_value.hpp"
#include "core/properties_config.hpp"
#include "core/unicode.hpp"
#include "game/runner/pre_start_checks.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;
using core::descriptor::ConfigFormat;

namespace {

RunnerError spawn_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }
RunnerError descriptor_invalid(std::string message) {
  return RunnerError{RunnerErrorCode::descriptor_invalid, std::move(message)};
}

// A key's rendered value: text for properties, a typed value for INI and JSON.
struct RenderedKeys {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, core::json::Value>> values;
  std::vector<std::string> removals;  // keys whose template uses a setting without a value
};

std::expected<RenderedKeys, RunnerError> render_keys(const core::descriptor::ConfigFile& entry,
                                                     const core::engine::LaunchContext& context) {
  RenderedKeys rendered;
  // std::map walks the keys in ascending byte order.
  for (const auto& [key, value_template] : entry.keys) {
    if (entry.format == ConfigFormat::ini || entry.format == ConfigFormat::json) {
      auto value = entry.format == ConfigFormat::ini ? core::engine::render_template_scalar(value_template, context)
                                                     : core::engine::render_template_value(value_template, context);
      if (!value) return std::unexpected(descriptor_invalid(std::move(value.error())));
      if (*value) {
        rendered.values.emplace_back(key, std::move(**value));
      } else {
        rendered.removals.push_back(key);
      }
    } else {
      auto text = core::engine::render_template(value_template, context);
      if (!text) return std::unexpected(descriptor_invalid(std::move(text.error())));
      if (*text) {
        rendered.texts.emplace_back(key, std::move(**text));
      } else {
        rendered.removals.push_back(key);
      }
    }
  }
  return rendered;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::expected<std::string, RunnerError> edit_text(const core::descriptor::ConfigFile& entry, std::string_view text,
                                                  const RenderedKeys& rendered) {
  switch (entry.format) {
    case ConfigFormat::properties: {
      for (const auto& [key, value] : rendered.texts) {
        if (key.find_first_of("\r\n=") != std::string::npos || has_line_break(value)) {
          return std::unexpected(
              descriptor_invalid("A setting contains a newline that this configuration format cannot store."));
        }
      }
      std::string kept = core::config::remove_properties_keys(text, rendered.removals);
      return core::config::write_properties_values(kept, rendered.texts, core::minecraft::sanitize_property_value);
    }
    case ConfigFormat::ini: {
      auto edited = core::config::apply_ini_settings(text, rendered.values, rendered.removals);
      if (!edited) {
        return std::unexpected(spawn_failed(fmt::format("This server's configuration cannot be updated: {}.",
                                                        core::config::fmt_config_edit_error(edited.error()))));
      }
      return std::move(*edited);
    }
    case ConfigFormat::json: {
      auto edited = core::config::set_json_config_paths(text, rendered.values, rendered.removals);
      if (!edited) {
        return std::unexpected(spawn_failed(fmt::format("This server's configuration cannot be updated: {}.",
                                                        core::config::fmt_config_edit_error(edited.error()))));
      }
      return std::move(*edited);
    }
    case ConfigFormat::toml:
    case ConfigFormat::xml:
      break;
  }
  return std::unexpected(descriptor_invalid(
      "This runner supports JSON, INI and properties configuration files. This game's format needs an engine "
      "extension."));
}

}  // namespace

std::expected<void, RunnerError> write_config_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(spawn_failed("A game configuration folder cannot be created."));
  // A new file is the owner's alone; O_CREAT leaves the mode of an existing file as it is.
  supervisor::unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || !supervisor::write_all(file.get(), bytes)) {
    return std::unexpected(spawn_failed("A game configuration file cannot be saved."));
  }
  return {};
}

std::expected<void, RunnerError> write_game_config_file(const fs::path& server_folder,
                                                        const core::descriptor::ConfigFile& entry,
                                                        const core::engine::LaunchContext& context) {
  auto path = check_game_file_path(server_folder, entry.file);
  if (!path) return std::unexpected(std::move(path.error()));

  auto rendered = render_keys(entry, context);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  std::string bytes;
  if (auto read = supervisor::read_whole_file(path->string()); read) {
    bytes = std::move(*read);
  } else if (read.error() != ENOENT) {
    return std::unexpected(spawn_failed("A game configuration file cannot be read."));
  }

  core::config::ConfigText decoded{.text = {}, .encoding = core::config::ConfigEncoding::Utf8};
  if (entry.format == ConfigFormat::ini) {
    std::optional<core::config::ConfigText> text = core::config::read_config_text(bytes);
    if (!text) return std::unexpected(spawn_failed("A game configuration file cannot be read."));
    decoded = std::move(*text);
  } else {
    if (!core::unicode::is_valid_utf8(bytes)) {
      return std::unexpected(spawn_failed("A game configuration file cannot be read."));
    }
    decoded.text = std::move(bytes);
  }

  auto edited = edit_text(entry, decoded.text, *rendered);
  if (!edited) return std::unexpected(std::move(edited.error()));
  return write_config_file(*path, core::config::encode_config_text(*edited, decoded.encoding));
}

}  // namespace vantrel::game::runner
