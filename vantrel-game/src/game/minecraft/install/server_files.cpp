#include "game/minecraft/install/server_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/property_value.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

// ISO-8859-1: every byte is the character of that code point.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char byte : bytes) core::unicode::append_utf8(text, static_cast<unsigned char>(byte));
  return text;
}

// One byte per character below U+0100; a character beyond that becomes the low eight bits
// of each of its UTF-16 code units (keys are expected to be ASCII).
std::string utf8_to_latin1(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const core::unicode::Decoded c = core::unicode::decode_at(text, at);
    if (c.scalar < 0x100) {
      bytes.push_back(static_cast<char>(c.scalar));
    } else if (c.scalar <= 0xFFFF) {
      bytes.push_back(static_cast<char>(c.scalar & 0xFF));
    } else {
      const char32_t v = c.scalar - 0x10000;
      bytes.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      bytes.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    }
    at += c.length;
  }
  return bytes;
}

// White space of a Latin-1 text, by code point.
bool is_latin1_space(char byte) { return core::unicode::is_white_space(static_cast<unsigned char>(byte)); }

std::string_view trim_latin1(std::string_view text) {
  while (!text.empty() && is_latin1_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_latin1_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string property_line(const protocol::PropertyPair& pair) {
  return utf8_to_latin1(pair.key) + "=" + utf8_to_latin1(core::minecraft::escape_property_value(pair.value));
}

// The merged file as bytes: existing lines kept (their keys given the request's values),
// the request's other keys appended.
std::string merge_server_properties(const std::optional<std::string>& existing,
                                    const std::vector<protocol::PropertyPair>& pairs) {
  std::vector<std::string> lines;
  std::set<std::string> written;
  if (existing) {
    for (std::size_t from = 0;;) {
      const std::size_t end = existing->find('\n', from);
      std::string piece = existing->substr(from, end == std::string::npos ? std::string::npos : end - from);
      const std::string_view t = trim_latin1(piece);
      const std::size_t equals = t.find('=');
      if (!t.empty() && !t.starts_with('#') && equals != std::string_view::npos) {
        const std::string key = latin1_to_utf8(trim_latin1(t.substr(0, equals)));
        for (const protocol::PropertyPair& pair : pairs) {
          if (pair.key != key) continue;
          piece = property_line(pair);
          written.insert(key);
          break;
        }
      }
      lines.push_back(std::move(piece));
      if (end == std::string::npos) break;
      from = end + 1;
    }
  }
  for (const protocol::PropertyPair& pair : pairs) {
    if (!written.contains(pair.key)) lines.push_back(property_line(pair));
  }
  while (!lines.empty() && trim_latin1(lines.back()).empty()) lines.pop_back();
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  if (lines.empty()) text = "\n";
  return text;
}

// "[\n  {\n    ...\n  }\n]" with the members in the node's own order; "[]" when empty.
std::string pretty_json_list(const core::json::Node& list) {
  if (list.items.empty()) return "[]";
  return core::json::write_pretty(list);
}

core::json::Node json_text_node(const std::string& text) {
  core::json::Node node;
  node.kind = core::json::Node::Kind::string;
  node.string = text;
  return node;
}

core::json::Node json_object_node(std::vector<core::json::Node::Member> members) {
  core::json::Node node;
  node.kind = core::json::Node::Kind::object;
  node.members = std::move(members);
  return node;
}

std::string ops_text(const std::vector<protocol::Op>& ops) {
  core::json::Node list;
  list.kind = core::json::Node::Kind::array;
  for (const protocol::Op& op : ops) {
    core::json::Node level;
    level.kind = core::json::Node::Kind::unsigned_integer;
    level.unsigned_integer = op.level;
    core::json::Node bypasses;
    bypasses.kind = core::json::Node::Kind::boolean;
    bypasses.boolean = op.bypasses_player_limit;
    list.items.push_back(json_object_node({{"uuid", json_text_node(op.uuid)},
                                           {"name", json_text_node(op.name)},
                                           {"level", std::move(level)},
                                           {"bypassesPlayerLimit", std::move(bypasses)}}));
  }
  return pretty_json_list(list);
}

std::string whitelist_text(const std::vector<protocol::Listed>& listed) {
  core::json::Node list;
  list.kind = core::json::Node::Kind::array;
  for (const protocol::Listed& entry : listed) {
    list.items.push_back(
        json_object_node({{"uuid", json_text_node(entry.uuid)}, {"name", json_text_node(entry.name)}}));
  }
  return pretty_json_list(list);
}

// The server's files are the user's: one they linked in from elsewhere is written where
// the link leads, the link kept; a link to anything but a file is refused unwritten.
std::expected<void, std::string> write_server_file(const fs::path& path, std::string_view contents) {
  return supervisor::write_user_file(path, contents);
}

// eula.txt and server.properties end the start when they cannot be written; the console
// says why.
bool write_required_server_file(const fs::path& path, std::string_view contents, const runner::HostLogTarget& log) {
  auto written = write_server_file(path, contents);
  if (!written) {
    runner::emit_host_log_line(
        log, fmt::format("[Vantrel] Could not write {}: {}", path.filename().string(), written.error()));
  }
  return written.has_value();
}

void merge_banned_players(const fs::path& server_folder, const std::vector<protocol::Banned>& bans,
                          const runner::HostLogTarget& log) {
  const fs::path path = server_folder / "banned-players.json";
  auto cannot_write = [&](std::string_view cause) {
    runner::emit_host_log_line(log, fmt::format("[Vantrel] Could not write banned-players.json: {}", cause));
  };
  // Only a missing file counts as no bans: a file that cannot be read or understood is
  // left as it is rather than replaced, so no ban is ever lost.
  core::json::Value entries = core::json::Value::array();
  auto text = supervisor::read_whole_file(path.string());
  if (!text && text.error() != ENOENT) return cannot_write(supervisor::file_error_text(text.error()));
  if (text) {
    if (!core::unicode::is_valid_utf8(*text)) return cannot_write("it is not a JSON list");
    auto parsed = core::json::parse_value(*text);
    if (!parsed || !parsed->is_array()) return cannot_write("it is not a JSON list");
    entries = std::move(*parsed);
  }

  std::set<std::string> banned;
  for (const core::json::Value& entry : entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) banned.insert(core::unicode::to_lower(name->get<std::string>()));
  }
  bool appended = false;
  std::vector<std::string> names;
  for (const protocol::Banned& ban : bans) {
    names.push_back(ban.name);
    if (banned.contains(core::unicode::to_lower(ban.name))) continue;
    core::json::Value entry = core::json::Value::object();
    entry["uuid"] = ban.uuid;
    entry["name"] = ban.name;
    entry["created"] = ban.created;
    entry["source"] = ban.source;
    entry["expires"] = ban.expires;
    entry["reason"] = ban.reason;
    entries.push_back(std::move(entry));
    appended = true;
  }
  if (!appended) return;
  if (auto written = write_server_file(path, core::json::write_pretty(entries)); !written) {
    return cannot_write(written.error());
  }
  runner::emit_host_log_line(log,
                             fmt::format("[Vantrel] Applied bans from server settings: {}", fmt::join(names, ", ")));
}

}  // namespace

runner::RunnerError server_file_write_error(std::string_view file_name) {
  return runner::RunnerError{runner::RunnerErrorCode::spawn_failed,
                             fmt::format("The server's {} could not be written.", file_name)};
}

std::expected<void, runner::RunnerError> write_minecraft_files(const fs::path& server_folder,
                                                               const protocol::MinecraftFiles& files,
                                                               const runner::HostLogTarget& log) {
  if (files.eula && !write_required_server_file(server_folder / "eula.txt", "eula=true\n", log)) {
    return std::unexpected(server_file_write_error("eula.txt"));
  }
  if (files.server_properties) {
    const fs::path path = server_folder / "server.properties";
    // Only a missing file counts as empty: one that cannot be read is not overwritten with
    // the request's settings alone.
    std::optional<std::string> existing;
    auto read = supervisor::read_whole_file(path.string());
    if (read) {
      existing = std::move(*read);
    } else if (read.error() != ENOENT) {
      runner::emit_host_log_line(log, fmt::format("[Vantrel] Could not read server.properties: {}",
                                                  supervisor::file_error_text(read.error())));
      return std::unexpected(server_file_write_error("server.properties"));
    }
    if (!write_required_server_file(path, merge_server_properties(existing, *files.server_properties), log)) {
      return std::unexpected(server_file_write_error("server.properties"));
    }
  }
  if (files.ops) {
    if (auto written = write_server_file(server_folder / "ops.json", ops_text(*files.ops)); !written) {
      runner::emit_host_log_line(log, fmt::format("[Vantrel] Could not write {}: {}", "ops.json", written.error()));
    }
  }
  if (files.whitelist) {
    if (auto written = write_server_file(server_folder / "whitelist.json", whitelist_text(*files.whitelist));
        !written) {
      runner::emit_host_log_line(log,
                                 fmt::format("[Vantrel] Could not write {}: {}", "whitelist.json", written.error()));
    }
  }
  if (!files.banned_add.empty()) merge_banned_players(server_folder, files.banned_add, log);
  return {};
}

}  // namespace vantrel::game::minecraft_install
