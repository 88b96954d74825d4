// Descriptor templates: plain text with placeholders in braces ({setting:maxPlayers},
// {port:game}, {serverDir}, ...), their parsed form, the launch context that supplies
// the values, and the renderers to text and to typed values for configuration files.
// Every operation parses the template text itself; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/box.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::engine {

enum class PlaceholderKind : std::uint8_t {
  setting,    // {setting:X}
  port,       // {port:X}
  secret,     // {secret:X}
  extension,  // {extension:X}
  server_name,
  server_dir,
  runtime_dir,
  bind_address,
  host,
};

struct Placeholder {
  PlaceholderKind kind = PlaceholderKind::setting;
  std::string argument;  // X for the four kinds that take one; empty otherwise

  friend bool operator==(const Placeholder&, const Placeholder&) = default;
};

// Literal text (never empty) or one placeholder.
using TemplateSegment = std::variant<std::string, Placeholder>;

struct Template {
  std::vector<TemplateSegment> segments;  // no two literal segments side by side

  friend bool operator==(const Template&, const Template&) = default;
};

// Setting key to value, one entry per declared setting; null means not set.
using SettingValues = std::map<std::string, json::Box, std::less<>>;

// The values a template is rendered with, owned by the caller and lent for each call.
struct LaunchContext {
  SettingValues settings;
  std::map<std::string, std::uint16_t, std::less<>> ports;  // port name to chosen number
  std::map<std::string, std::string, std::less<>> secrets;
  std::map<std::string, std::string, std::less<>> extension_outputs;
  std::string server_name;
  std::string server_dir;
  std::string runtime_dir;  // empty: not supplied, and {runtimeDir} fails
  std::string bind_address;
};

// Who wrote a descriptor, which decides whom a fault in it is told to: the app, whose own
// descriptors come in the requests of Vantrel Desktop, or a user, whose own game.json named
// on the command line is theirs to correct.
enum class DescriptorAuthor : std::uint8_t { app, user };

// A message for the player, or one of these. Each failure is one whole message.
[[nodiscard]] std::expected<Template, std::string> parse_template(std::string_view text);

// parse_template for a text of a descriptor that `author` wrote. A user is told which
// placeholder is not one, in which field, and how to correct it; `field` names where the
// text sits in game.json ("platforms.linux-x64.launch.args[1]") and is called only then.
[[nodiscard]] std::expected<Template, std::string> parse_descriptor_template(std::string_view text,
                                                                             DescriptorAuthor author,
                                                                             const std::function<std::string()>& field);

// The placeholders of the template in their order.
[[nodiscard]] std::expected<std::vector<Placeholder>, std::string> template_placeholders(std::string_view text);

// The written form: "{setting:X}", "{serverName}", ...
[[nodiscard]] std::string placeholder_text(const Placeholder& placeholder);

// The rendered text, or nullopt (omitted) when a setting the template refers to is not
// set. Values are inserted as they are: nothing is quoted, escaped or trimmed.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> render_template(std::string_view text,
                                                                                     const LaunchContext& context);

// For JSON configuration files: a lone {setting:X} holding a yes/no or number keeps its
// type; everything else renders to a text value. nullopt: omitted.
[[nodiscard]] std::expected<std::optional<json::Value>, std::string> render_template_value(
    std::string_view text, const LaunchContext& context);

// For INI files: the literal texts "true" and "false" and literal JSON numbers become
// typed, as does a lone {port:X}; otherwise as `render_template_value`.
[[nodiscard]] std::expected<std::optional<json::Value>, std::string> render_template_scalar(
    std::string_view text, const LaunchContext& context);

}  // namespace vantrel::core::engine
