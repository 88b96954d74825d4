#include "game/minecraft/install/run_scripts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

// The script's text when it can be read and is UTF-8.
std::optional<std::string> read_script_text(const fs::path& path) {
  auto text = supervisor::read_whole_file(path.string());
  if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// White space, double quotes and percent signs separate words (so run.bat's quoted paths
// and "%*" read like run.sh's words).
std::vector<std::string_view> script_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const core::unicode::Decoded c = core::unicode::decode_at(text, at);
    const bool separator = c.scalar == '"' || c.scalar == '%' || core::unicode::is_white_space(c.scalar);
    if (separator) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + c.length;
    }
    at += c.length;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

std::vector<std::string> script_argument_files(const fs::path& server_folder, std::string_view text) {
  std::vector<std::string> args;
  for (std::string_view word : script_words(text)) {
    if (!word.starts_with('@')) continue;
    const std::string_view rest = word.substr(1);
    const std::string lower = core::unicode::to_lower(rest);
    if (!lower.starts_with("libraries") || !lower.ends_with(".txt")) continue;
    struct stat info {};
    if (::stat((server_folder / rest).c_str(), &info) != 0) continue;
    std::string arg(1, '@');
    arg += rest;
    std::replace(arg.begin(), arg.end(), '\\', '/');
    args.push_back(std::move(arg));
  }
  return args;
}

// A folder's entries in name order; nothing when it cannot be listed.
std::vector<fs::path> sorted_folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return entries;
}

}  // namespace

std::optional<fs::path> find_args_files(const fs::path& folder, std::optional<fs::path>& win_server_args) {
  // Links may point back up the tree; every folder (by device and inode) is entered once.
  std::set<std::pair<dev_t, ino_t>> entered;
  auto enter = [&](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           entered.emplace(info.st_dev, info.st_ino).second;
  };
  struct Level {
    std::vector<fs::path> entries;
    std::size_t next = 0;
  };
  // Depth first with a stack of its own, so that no tree can exhaust the thread's stack.
  std::vector<Level> stack;
  if (enter(folder)) stack.push_back(Level{sorted_folder_entries(folder)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::path entry = level.entries[level.next++];
    const std::string name = entry.filename().native();
    if (name == "unix_args.txt") return entry;
    if (name == "win_server_args.txt") {
      if (!win_server_args) win_server_args = entry;
      continue;
    }
    if (enter(entry)) stack.push_back(Level{sorted_folder_entries(entry)});
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_run_script_args(const fs::path& server_folder) {
  for (const char* script : {"run.sh", "run.bat"}) {
    const std::optional<std::string> text = read_script_text(server_folder / script);
    if (!text) continue;
    std::vector<std::string> args = script_argument_files(server_folder, *text);
    if (!args.empty()) return args;
  }
  std::optional<fs::path> win_server_args;
  std::optional<fs::path> found = find_args_files(server_folder / "libraries", win_server_args);
  if (!found) found = win_server_args;
  if (!found) return std::nullopt;
  std::string relative = core::unicode::to_valid_utf8(found->lexically_relative(server_folder).generic_string());
  return std::vector<std::string>{"@" + relative};
}

std::optional<std::string> run_script_mentions(const fs::path& server_folder, std::string_view library_path) {
  for (const char* script : {"run.bat", "run.sh"}) {
    const std::optional<std::string> text = read_script_text(server_folder / script);
    if (!text) continue;
    const std::size_t found = text->find(library_path);
    if (found == std::string::npos) continue;
    const std::size_t start = found + library_path.size();
    const std::size_t slash = text->find('/', start);
    if (slash == std::string::npos) continue;
    return text->substr(start, slash - start);
  }
  return std::nullopt;
}

}  // namespace vantrel::game::minecraft_install
