#include "game/runner/folder/game_config_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/config/encoding.hpp"
#include "core/config/ini.hpp"
#include "core/config/json.hpp"
#include "core/config/properties.hpp"
#include "core/minecraft/property_value.hpp"
#include "core/unicode.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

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
  bool holds_secret = false;          // a kept key rendered a secret into the file
};

// The template puts a secret into what it renders.
bool renders_secret(std::string_view value_template, const std::set<std::string, std::less<>>& secret_outputs) {
  auto placeholders = core::engine::template_placeholders(value_template);
  if (!placeholders) return false;
  return std::ranges::any_of(*placeholders, [&](const core::engine::Placeholder& p) {
    return p.kind == core::engine::PlaceholderKind::secret ||
           (p.kind == core::engine::PlaceholderKind::extension && secret_outputs.contains(p.argument));
  });
}

std::expected<RenderedKeys, RunnerError> render_keys(const core::descriptor::ConfigFile& entry,
                                                     const core::engine::LaunchContext& context,
                                                     const std::set<std::string, std::less<>>& secret_outputs) {
  RenderedKeys rendered;
  // std::map walks the keys in ascending byte order.
  for (const auto& [key, value_template] : entry.keys) {
    const std::size_t kept = rendered.texts.size() + rendered.values.size();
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
    const bool key_kept = rendered.texts.size() + rendered.values.size() > kept;
    if (key_kept && renders_secret(value_template, secret_outputs)) rendered.holds_secret = true;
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
    case ConfigFormat::xml: break;
  }
  return std::unexpected(descriptor_invalid(
      "This runner supports JSON, INI and properties configuration files. This game's format needs an engine "
      "extension."));
}

}  // namespace

std::expected<void, RunnerError> write_config_file(const fs::path& path, std::string_view bytes, bool holds_secret) {
  std::error_code error;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(spawn_failed("A game configuration folder cannot be created."));
  // Temporaries a killed run left beside the file are of no use to anyone.
  supervisor::remove_stale_atomic_temporaries(path.parent_path(), path.filename().native());
  const supervisor::AtomicWriteOptions options{
      .rule = holds_secret ? supervisor::FileModeRule::exactly : supervisor::FileModeRule::keep_existing,
      .mode = 0600,
  };
  if (!supervisor::write_file_atomically(path, bytes, options)) {
    return std::unexpected(spawn_failed("A game configuration file cannot be saved."));
  }
  return {};
}

std::expected<void, RunnerError> write_game_config_file(const fs::path& server_folder,
                                                        const core::descriptor::ConfigFile& entry,
                                                        const core::engine::LaunchContext& context,
                                                        const std::set<std::string, std::less<>>& secret_outputs) {
  auto path = check_game_file_path(server_folder, entry.file);
  if (!path) return std::unexpected(std::move(path.error()));

  auto rendered = render_keys(entry, context, secret_outputs);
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
  return write_config_file(*path, core::config::encode_config_text(*edited, decoded.encoding), rendered->holds_secret);
}

}  // namespace vantrel::game::runner
