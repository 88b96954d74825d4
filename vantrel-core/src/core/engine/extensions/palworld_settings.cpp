#include "core/engine/extensions/palworld_settings.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::extensions {

namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::uint64_t kDefaultGraceMs = 30000;

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

void read_text(const json::Value& config, std::string_view key, std::string& out) {
  const json::Value* value = member(config, key);
  if (value != nullptr && value->is_string()) out = value->get<std::string>();
}

// A JSON whole number from 0 up, however it was made (parsed or built from an int).
std::optional<std::uint64_t> non_negative_whole(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

bool is_name_alone(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    bool ok = unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing, or move text about, when printed as they are: controls,
// separators other than the plain space, invisible format characters, private-use
// characters and noncharacters.
bool is_unprintable(char32_t c) {
  if (is_control(c)) return true;
  if (c != U' ' && unicode::is_white_space(c)) return true;
  constexpr std::array<std::pair<char32_t, char32_t>, 15> kInvisible = {{
      {0x00AD, 0x00AD},
      {0x0600, 0x0605},
      {0x061C, 0x061C},
      {0x06DD, 0x06DD},
      {0x070F, 0x070F},
      {0x180E, 0x180E},
      {0x200B, 0x200F},
      {0x202A, 0x202E},
      {0x2060, 0x2064},
      {0x2066, 0x206F},
      {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},
      {0xF0000, 0x10FFFF},
  }};
  for (auto [low, high] : kInvisible) {
    if (c >= low && c <= high) return true;
  }
  return (c & 0xFFFE) == 0xFFFE;
}

// The value as a message quotes it: escapes for the characters that would otherwise be
// invisible or break the quotation.
std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, at);
    at += d.length;
    switch (d.scalar) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\'': out += "\\'"; continue;
      default: break;
    }
    if (!d.valid || is_unprintable(d.scalar)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
    } else {
      unicode::append_utf8(out, d.scalar);
    }
  }
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, at);
    if (d.valid && is_control(d.scalar)) return true;
    at += d.length;
  }
  return false;
}

// The first word of the text, words being separated by Unicode white space.
std::string_view first_word(std::string_view text) {
  std::string_view rest = unicode::trim_start(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    unicode::Decoded d = unicode::decode_at(rest, end);
    if (d.valid && unicode::is_white_space(d.scalar)) break;
    end += d.length;
  }
  return rest.substr(0, end);
}

}  // namespace

PalworldSettings read_palworld_settings(const json::Value& config) {
  PalworldSettings settings;
  read_text(config, "restPort", settings.rest_port);
  read_text(config, "adminSecret", settings.admin_secret);
  read_text(config, "shutdownMessage", settings.shutdown_message);
  if (const json::Value* wait = member(config, "shutdownWait"); wait != nullptr) {
    settings.shutdown_wait = non_negative_whole(*wait).value_or(1);
  }
  return settings;
}

void palworld_validate_settings(const json::Value& config, const descriptor::GameDescriptor& descriptor,
                                std::vector<std::string>& problems, std::vector<std::string>& warnings) {
  for (std::string_view key : {"restPort", "adminSecret", "shutdownMessage"}) {
    if (const json::Value* value = member(config, key); value != nullptr && !value->is_string()) {
      problems.push_back(fmt::format("the Palworld extension's \"{}\" has to be text.", key));
    }
  }

  const PalworldSettings settings = read_palworld_settings(config);
  for (auto [key, name] : {std::pair<std::string_view, std::string_view>{"restPort", settings.rest_port},
                           {"adminSecret", settings.admin_secret}}) {
    if (!is_name_alone(name)) {
      problems.push_back(
          fmt::format("the Palworld extension's \"{}\" has to "
                      "be a name alone, and \"{}\" is not.",
                      key, escaped(name)));
    }
  }

  if (const json::Value* wait = member(config, "shutdownWait"); wait != nullptr) {
    if (non_negative_whole(*wait).value_or(kPalworldMaxShutdownWait + 1) > kPalworldMaxShutdownWait) {
      problems.push_back(
          fmt::format("the Palworld extension's \"shutdownWait\" has to be a "
                      "whole number of seconds from 0 to {}, and {} is not.",
                      kPalworldMaxShutdownWait, json::write_compact(*wait)));
    }
  }

  if (unicode::count_scalars(settings.shutdown_message) > kPalworldMaxShutdownMessage ||
      has_control(settings.shutdown_message)) {
    problems.push_back(
        fmt::format("the Palworld extension's \"shutdownMessage\" has to be "
                    "one line of at most {} characters.",
                    kPalworldMaxShutdownMessage));
  }

  if (descriptor.stop.via != descriptor::StopVia::extension) {
    warnings.emplace_back(
        "this game names the Palworld extension, whose main job is its stop, "
        "and does not stop through it (stop.via "
        "\"extension\").");
  }

  const std::uint64_t grace = descriptor.stop.grace_ms == 0 ? kDefaultGraceMs : descriptor.stop.grace_ms;
  const bool overflows = settings.shutdown_wait > std::numeric_limits<std::uint64_t>::max() / 1000;
  if (overflows || settings.shutdown_wait * 1000 >= grace) {
    warnings.push_back(
        fmt::format("the Palworld extension asks the server to wait {} s "
                    "before it exits, which is no shorter than the stop's "
                    "grace of {} ms, so the stop will reach the terminate.",
                    settings.shutdown_wait, grace));
  }
}

json::Value palworld_settings_schema() {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {
           {"restPort",
            {{"type", "string"},
             {"default", "rest"},
             {"description",
              "The declared TCP port, expose false, that "
              "carries Palworld's REST API."}}},
           {"adminSecret",
            {{"type", "string"},
             {"default", "admin"},
             {"description",
              "The generated secret that is the admin password, by name. The "
              "descriptor also gives it to the game "
              "(AdminPassword)."}}},
           {"shutdownWait",
            {{"type", "integer"},
             {"minimum", 0},
             {"maximum", kPalworldMaxShutdownWait},
             {"default", 1},
             {"description", "waittime: seconds between the shutdown answer and the exit."}}},
           {"shutdownMessage",
            {{"type", "string"},
             {"maxLength", kPalworldMaxShutdownMessage},
             {"default", "The server is shutting down."},
             {"description", "What players are shown as the server goes."}}},
       }},
  };
}

bool palworld_hides_line(std::string_view line) {
  constexpr std::string_view kLogged = "[LOG] REST accessed endpoint ";
  constexpr std::string_view kAccessed = "REST accessed endpoint ";
  if (line.find(kLogged) == std::string_view::npos) return false;
  std::size_t at = line.find(kAccessed);
  return first_word(line.substr(at + kAccessed.size())) == "/v1/api/players";
}

LocalAccess palworld_local_access(const json::Value& config) {
  PalworldSettings settings = read_palworld_settings(config);
  return LocalAccess{{std::move(settings.rest_port)}, {std::move(settings.admin_secret)}};
}

}  // namespace vantrel::core::extensions
