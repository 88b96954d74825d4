#include "game/minecraft/yaml/geyser_settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/minecraft/geyser_yaml.hpp"
#include "core/minecraft/path_segments.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::minecraft_yaml {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;

void log_geyser_problem(const minecraft_install::LogSink& log, std::string_view cause) {
  if (log) log(fmt::format("[Vantrel] Couldn't set up Geyser's Bedrock connection settings: {}", cause));
}

std::vector<std::string> split_yaml_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_line_feed = end != std::string_view::npos;
    if (!has_line_feed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_line_feed && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t indentation_of(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

bool is_blank_or_comment(std::string_view line) {
  const std::string_view rest = core::unicode::trim_white_space(line);
  return rest.empty() || rest.front() == '#';
}

// The end of the block a key line at `at` opens: the next key line indented no deeper, or
// the end of the file.
std::size_t block_end(const std::vector<std::string>& lines, std::size_t at) {
  const std::size_t indent = indentation_of(lines[at]);
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    if (mc::yaml_key_line(lines[i]) && indentation_of(lines[i]) <= indent) return i;
  }
  return lines.size();
}

// Sets one key path to a value in the lines; a failure leaves them to be thrown away.
std::expected<void, std::string> set_yaml_key(std::vector<std::string>& lines, const std::vector<std::string>& key_path,
                                              const std::string& value_text) {
  std::size_t range_begin = 0;
  std::size_t range_end = lines.size();
  std::optional<std::size_t> parent_indent;
  for (std::size_t part_index = 0; part_index < key_path.size(); ++part_index) {
    const std::string& part = key_path[part_index];
    const bool last = part_index + 1 == key_path.size();

    std::optional<std::size_t> block_indent;
    for (std::size_t i = range_begin; i < range_end; ++i) {
      if (!mc::yaml_key_line(lines[i])) continue;
      const std::size_t indent = indentation_of(lines[i]);
      if (!parent_indent || indent > *parent_indent) block_indent = indent;
      break;
    }

    std::optional<std::size_t> match;
    if (block_indent) {
      for (std::size_t i = range_begin; i < range_end; ++i) {
        if (indentation_of(lines[i]) != *block_indent) continue;
        if (mc::yaml_key_line(lines[i]) == part) {
          match = i;
          break;
        }
      }
    }

    if (!match) {
      std::size_t indent = block_indent ? *block_indent : (parent_indent ? *parent_indent + 2 : 0);
      std::vector<std::string> added;
      for (std::size_t i = part_index; i < key_path.size(); ++i, indent += 2) {
        std::string line = std::string(indent, ' ') + key_path[i] + ":";
        if (i + 1 == key_path.size()) line += " " + value_text;
        added.push_back(std::move(line));
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(range_end), added.begin(), added.end());
      return {};
    }

    const std::size_t at = *match;
    const std::size_t indent = indentation_of(lines[at]);
    std::size_t end = block_end(lines, at);
    if (last) {
      while (end > at + 1 && is_blank_or_comment(lines[end - 1])) --end;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      lines[at] = std::string(indent, ' ') + part + ": " + value_text;
      return {};
    }
    const std::string_view after_colon =
        core::unicode::trim_white_space(std::string_view(lines[at]).substr(lines[at].find(':') + 1));
    if (!after_colon.empty() && after_colon.front() != '#')
      return std::unexpected(fmt::format("`{}` is not a map here", part));
    parent_indent = indent;
    range_begin = at + 1;
    range_end = end;
  }
  return {};
}

}  // namespace

void apply_geyser_settings(const fs::path& server_folder, const protocol::GeyserConfig& config,
                           const minecraft_install::LogSink& log) {
  const std::optional<std::string> relative = mc::split_path_segments(config.path);
  if (!relative) return;
  const fs::path file = server_folder / *relative;

  std::string original;
  if (auto read = supervisor::read_whole_file(file.string())) {
    original = std::move(*read);
  } else if (read.error() != ENOENT) {
    log_geyser_problem(log, supervisor::file_error_text(read.error()));
    return;
  }
  if (!core::unicode::is_valid_utf8(original)) {
    log_geyser_problem(log, "the file is not UTF-8 text");
    return;
  }

  std::vector<std::string> lines = split_yaml_lines(original);
  for (const protocol::GeyserSetting& setting : config.keys) {
    auto value_text = mc::yaml_value_text(setting.value.get());
    if (!value_text) {
      log_geyser_problem(log, value_text.error());
      return;
    }
    if (setting.path.empty()) continue;
    if (auto set = set_yaml_key(lines, setting.path, *value_text); !set) {
      log_geyser_problem(log, set.error());
      return;
    }
  }

  std::string updated;
  for (const std::string& line : lines) {
    updated += line;
    updated += '\n';
  }
  // Appended rather than assigned from a literal: GCC 12 warns of an impossible copy size.
  if (lines.empty()) updated.push_back('\n');
  if (updated == original) return;

  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  if (auto written = supervisor::write_whole_file(file, updated); !written) {
    log_geyser_problem(log, supervisor::file_error_text(written.error()));
  }
}

}  // namespace vantrel::game::minecraft_yaml
