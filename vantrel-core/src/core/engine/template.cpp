#include "core/engine/template.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::engine {

namespace {

struct KindName {
  PlaceholderKind kind;
  std::string_view name;
};

constexpr std::array<KindName, 4> kWithArgument = {{
    {PlaceholderKind::setting, "setting"},
    {PlaceholderKind::port, "port"},
    {PlaceholderKind::secret, "secret"},
    {PlaceholderKind::extension, "extension"},
}};

constexpr std::array<KindName, 5> kWithoutArgument = {{
    {PlaceholderKind::server_name, "serverName"},
    {PlaceholderKind::server_dir, "serverDir"},
    {PlaceholderKind::runtime_dir, "runtimeDir"},
    {PlaceholderKind::bind_address, "bindAddress"},
    {PlaceholderKind::host, "host"},
}};

std::optional<Placeholder> placeholder_named(std::string_view name) {
  if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    std::string_view prefix = name.substr(0, colon);
    std::string_view argument = name.substr(colon + 1);
    if (argument.empty()) return std::nullopt;
    for (const auto& k : kWithArgument) {
      if (k.name == prefix) return Placeholder{k.kind, std::string(argument)};
    }
    return std::nullopt;
  }
  for (const auto& k : kWithoutArgument) {
    if (k.name == name) return Placeholder{k.kind, {}};
  }
  return std::nullopt;
}

// A setting value as it stands inside a text.
void append_setting_text(std::string& out, const json::Value& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else {
    out += json::write_compact(value);
  }
}

bool is_lone_setting(const Template& parsed) {
  if (parsed.segments.size() != 1) return false;
  const auto* p = std::get_if<Placeholder>(&parsed.segments[0]);
  return p != nullptr && p->kind == PlaceholderKind::setting;
}

using Rendered = std::expected<std::optional<std::string>, std::string>;
using Typed = std::expected<std::optional<json::Value>, std::string>;

Rendered render_parsed(const Template& parsed, const LaunchContext& context) {
  std::string out;
  bool omitted = false;
  for (const TemplateSegment& segment : parsed.segments) {
    if (const auto* literal = std::get_if<std::string>(&segment)) {
      out += *literal;
      continue;
    }
    const auto& p = std::get<Placeholder>(segment);
    switch (p.kind) {
      case PlaceholderKind::setting: {
        auto it = context.settings.find(p.argument);
        if (it == context.settings.end()) {
          return std::unexpected(fmt::format(
              "this game's descriptor refers to a setting called \"{}\" that it does not declare.", p.argument));
        }
        // An unset setting omits the whole result, but later segments may still fail.
        if (it->second.is_null()) {
          omitted = true;
        } else {
          append_setting_text(out, it->second.get());
        }
        break;
      }
      case PlaceholderKind::port: {
        auto it = context.ports.find(p.argument);
        if (it == context.ports.end()) {
          return std::unexpected(fmt::format("this server has no port called \"{}\" to start with.", p.argument));
        }
        out += fmt::format("{}", it->second);
        break;
      }
      case PlaceholderKind::secret: {
        auto it = context.secrets.find(p.argument);
        if (it == context.secrets.end()) {
          return std::unexpected(fmt::format("this server has no \"{}\" password to start with.", p.argument));
        }
        out += it->second;
        break;
      }
      case PlaceholderKind::extension: {
        auto it = context.extension_outputs.find(p.argument);
        if (it == context.extension_outputs.end()) {
          return std::unexpected(fmt::format(
              "this game's extension did not provide \"{}\" for the launch. This is a bug in Vantrel rather than "
              "something you can fix.",
              p.argument));
        }
        out += it->second;
        break;
      }
      case PlaceholderKind::server_name: out += context.server_name; break;
      case PlaceholderKind::server_dir: out += context.server_dir; break;
      case PlaceholderKind::bind_address: out += context.bind_address; break;
      case PlaceholderKind::runtime_dir:
        if (context.runtime_dir.empty())
          return std::unexpected(std::string("The host has not supplied this game's runtimeDir."));
        out += context.runtime_dir;
        break;
      case PlaceholderKind::host:
        return std::unexpected(fmt::format(
            "this game's descriptor uses {} where the server runs, but the address a player connects to is only "
            "known to Vantrel's servers. The file is part of the app, so this is a bug in Vantrel rather than "
            "something you can fix.",
            "{host}"));
    }
  }
  if (omitted) return std::nullopt;
  return out;
}

Typed render_parsed_value(const Template& parsed, const LaunchContext& context) {
  if (is_lone_setting(parsed)) {
    auto it = context.settings.find(std::get<Placeholder>(parsed.segments[0]).argument);
    if (it != context.settings.end()) {
      const json::Value& value = it->second.get();
      if (value.is_boolean() || value.is_number()) return std::optional<json::Value>(value);
    }
  }
  Rendered text = render_parsed(parsed, context);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  return std::optional<json::Value>(json::Value(std::move(**text)));
}

// A name in braces that is not a placeholder, as the parse met it first.
struct UnknownName {
  std::string name;
};

std::expected<Template, UnknownName> parse_names(std::string_view text) {
  Template parsed;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) parsed.segments.emplace_back(std::exchange(pending, {}));
  };

  for (std::size_t at = 0; at < text.size();) {
    std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      pending += text.substr(at);
      break;
    }
    pending += text.substr(at, open - at);
    if (open + 1 < text.size() && text[open + 1] == '{') {
      pending.push_back('{');
      at = open + 2;
      continue;
    }
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      pending.push_back('{');
      at = open + 1;
      continue;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<Placeholder> placeholder = placeholder_named(name);
    if (!placeholder) return std::unexpected(UnknownName{std::string(name)});
    flush();
    parsed.segments.emplace_back(std::move(*placeholder));
    at = close + 1;
  }
  flush();
  return parsed;
}

// Every placeholder the parse knows, its argument named for what it stands for:
// "{setting:KEY}, {port:NAME}, …, {host}".
std::string known_placeholders() {
  std::string listed;
  for (const auto& k : kWithArgument) {
    if (!listed.empty()) listed += ", ";
    listed += placeholder_text(Placeholder{k.kind, k.kind == PlaceholderKind::setting ? "KEY" : "NAME"});
  }
  for (const auto& k : kWithoutArgument) listed += ", " + placeholder_text(Placeholder{k.kind, {}});
  return listed;
}

}  // namespace

std::expected<Template, std::string> parse_template(std::string_view text) {
  auto parsed = parse_names(text);
  if (!parsed) {
    return std::unexpected(fmt::format(
        "this game's descriptor uses \"{{{}}}\" in \"{}\", which is not a placeholder Vantrel knows. The file is "
        "part of the app, so this is a bug in Vantrel rather than something you can fix.",
        parsed.error().name, text));
  }
  return std::move(*parsed);
}

std::expected<Template, std::string> parse_descriptor_template(std::string_view text, DescriptorAuthor author,
                                                               const std::function<std::string()>& field) {
  if (author == DescriptorAuthor::app) return parse_template(text);
  auto parsed = parse_names(text);
  if (!parsed) {
    return std::unexpected(fmt::format(
        "this game's descriptor uses \"{{{}}}\" in {} (\"{}\"), which is not a placeholder Vantrel knows. Correct "
        "it there to one that it knows ({}); a \"{{\" meant as text is written \"{{{{\".",
        parsed.error().name, field ? field() : std::string("a text"), text, known_placeholders()));
  }
  return std::move(*parsed);
}

std::expected<std::vector<Placeholder>, std::string> template_placeholders(std::string_view text) {
  auto parsed = parse_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::vector<Placeholder> placeholders;
  for (auto& segment : parsed->segments) {
    if (auto* p = std::get_if<Placeholder>(&segment)) placeholders.push_back(std::move(*p));
  }
  return placeholders;
}

std::string placeholder_text(const Placeholder& placeholder) {
  for (const auto& k : kWithArgument) {
    if (k.kind == placeholder.kind) return fmt::format("{{{}:{}}}", k.name, placeholder.argument);
  }
  for (const auto& k : kWithoutArgument) {
    if (k.kind == placeholder.kind) return fmt::format("{{{}}}", k.name);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> render_template(std::string_view text,
                                                                       const LaunchContext& context) {
  auto parsed = parse_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return render_parsed(*parsed, context);
}

std::expected<std::optional<json::Value>, std::string> render_template_value(std::string_view text,
                                                                             const LaunchContext& context) {
  auto parsed = parse_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return render_parsed_value(*parsed, context);
}

std::expected<std::optional<json::Value>, std::string> render_template_scalar(std::string_view text,
                                                                              const LaunchContext& context) {
  auto parsed = parse_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  if (parsed->segments.size() == 1) {
    if (const auto* literal = std::get_if<std::string>(&parsed->segments[0])) {
      if (*literal == "true") return std::optional<json::Value>(json::Value(true));
      if (*literal == "false") return std::optional<json::Value>(json::Value(false));
      auto number = json::parse_value(*literal);
      if (number && number->is_number()) return std::optional<json::Value>(std::move(*number));
    } else if (const auto& p = std::get<Placeholder>(parsed->segments[0]); p.kind == PlaceholderKind::port) {
      if (auto it = context.ports.find(p.argument); it != context.ports.end()) {
        return std::optional<json::Value>(json::Value(it->second));
      }
    }
  }
  return render_parsed_value(*parsed, context);
}

}  // namespace vantrel::core::engine
