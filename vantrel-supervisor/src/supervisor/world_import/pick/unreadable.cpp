#include "supervisor/world_import/pick/unreadable.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/text/shell_word.hpp"
#include "core/unicode.hpp"
#include "supervisor/world_import/refusals.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

constexpr std::size_t kMostNamed = 5;
constexpr int kMostLinksFollowed = 40;

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path real(resolved);
  std::free(resolved);
  return real;
}

bool owned_by_me(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

// The parts of `path` below `folder`, or none when it does not lie there.
std::optional<std::vector<std::string>> parts_below(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part, ++at) {
    if (part->empty() && std::next(part) == folder.end()) break;  // a trailing slash
    if (at == path.end() || *at != *part) return std::nullopt;
  }
  std::vector<std::string> parts;
  for (; at != path.end(); ++at) {
    if (!at->empty()) parts.push_back(at->native());
  }
  return parts;
}

// What the one command opens up: in the picked folder, the folder that holds all of what
// lies there (the thing itself when there is one); elsewhere, each place apart, none
// below another.
std::vector<fs::path> command_targets(std::span<const Unreadable> items, const std::optional<fs::path>& picked) {
  std::vector<fs::path> targets;
  std::vector<fs::path> elsewhere;
  std::optional<std::vector<std::string>> common;
  std::size_t inside = 0;
  fs::path only;
  for (const Unreadable& item : items) {
    auto parts = picked ? parts_below(item.fix, *picked) : std::nullopt;
    if (!parts) {
      elsewhere.push_back(item.fix);
      continue;
    }
    ++inside;
    only = item.fix;
    // A file is held by its folder; a folder, or what a link leads to, is its own.
    if (item.kind == Unreadable::Kind::file && !parts->empty()) parts->pop_back();
    if (!common) {
      common = std::move(*parts);
    } else {
      std::size_t same = 0;
      while (same < common->size() && same < parts->size() && (*common)[same] == (*parts)[same]) ++same;
      common->resize(same);
    }
  }
  if (inside == 1) {
    targets.push_back(only);
  } else if (inside > 1) {
    fs::path folder = *picked;
    for (const std::string& part : *common) folder /= part;
    targets.push_back(folder);
  }
  std::sort(elsewhere.begin(), elsewhere.end());
  elsewhere.erase(std::unique(elsewhere.begin(), elsewhere.end()), elsewhere.end());
  for (const fs::path& place : elsewhere) {
    const bool below_another = std::any_of(targets.begin(), targets.end(), [&](const fs::path& target) {
      auto parts = parts_below(place, target);
      return parts.has_value();
    });
    if (!below_another) targets.push_back(place);
  }
  return targets;
}

// The command that lets this user read all of `items`: their own files are theirs to open
// up; another user's (root's, say) take sudo.
std::string read_all_command(std::span<const Unreadable> items, const std::optional<fs::path>& picked) {
  const std::vector<fs::path> targets = command_targets(items, picked);
  bool own = std::all_of(targets.begin(), targets.end(), owned_by_me) &&
             std::all_of(items.begin(), items.end(), [](const Unreadable& item) { return owned_by_me(item.fix); });
  std::string command = fmt::format("{}chmod -R {}+rX", own ? "" : "sudo ", own ? "u" : "a");
  for (const fs::path& target : targets) {
    command += ' ';
    command += core::shell_quoted(core::unicode::to_valid_utf8(target.native()));
  }
  return command;
}

// "files", "folders", or both, for what `items` are.
std::string_view noun_of(std::span<const Unreadable> items) {
  const bool folders = std::any_of(items.begin(), items.end(),
                                   [](const Unreadable& item) { return item.kind == Unreadable::Kind::folder; });
  const bool files = std::any_of(items.begin(), items.end(),
                                 [](const Unreadable& item) { return item.kind != Unreadable::Kind::folder; });
  if (folders && files) return "files and folders";
  return folders ? "folders" : "files";
}

// The first few of `items` by name, and how many more there are.
std::string names_of(std::span<const Unreadable> items) {
  std::string names;
  const std::size_t named = std::min(items.size(), kMostNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) names += i + 1 == named && named == items.size() ? " and " : ", ";
    names += fmt::format("\"{}\"", items[i].path);
  }
  if (items.size() > named) names += fmt::format(" and {} more", items.size() - named);
  return names;
}

}  // namespace

fs::path closed_on_the_way(const fs::path& on_disk) {
  fs::path path = on_disk;
  for (int followed = 0; followed < kMostLinksFollowed; ++followed) {
    if (auto real = real_path(path)) return *real;
    // The last name may be a link that leads on into a closed folder: followed by hand.
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) break;
    const fs::path next(std::string(target, static_cast<std::size_t>(length)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  // A folder on the way cannot be looked into: the nearest one above that can be reached.
  for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
    if (auto real = real_path(up)) return *real;
    if (up == up.parent_path()) break;
  }
  return on_disk;
}

wi::ImportRefusal unreadable_refusal(std::span<const Unreadable> items, const std::optional<fs::path>& picked) {
  const std::string command = read_all_command(items, picked);
  if (items.size() == 1 && items.front().link) {
    return staging_refusal(
        wi::ImportRefusalCode::read_failed,
        fmt::format("Vantrel can't read what the link \"{}\" in what you picked leads to: you don't have permission "
                    "to. To let yourself read it, run this and import again: {}",
                    items.front().path, command));
  }
  if (items.size() == 1) {
    const std::string what = items.front().path.empty() ? std::string("what you picked")
                                                        : fmt::format("\"{}\" in what you picked", items.front().path);
    return staging_refusal(wi::ImportRefusalCode::read_failed,
                           fmt::format("Vantrel can't read {}: you don't have permission to. A server that ran as "
                                       "another user may have written it. To let yourself read it, run this and "
                                       "import again: {}",
                                       what, command));
  }
  return staging_refusal(
      wi::ImportRefusalCode::read_failed,
      fmt::format(
          "Vantrel can't read {} {} in what you picked ({}): you don't have permission to. A server that ran as "
          "another user may have written them. To let yourself read them all, run this and import again: {}",
          items.size(), noun_of(items), names_of(items), command));
}

std::string unneeded_unreadable_note(std::span<const Unreadable> items) {
  if (items.size() == 1 && items.front().link) {
    return fmt::format(
        "Vantrel left out \"{}\": you don't have permission to read what that link leads to, and the world doesn't "
        "need it.",
        items.front().path);
  }
  if (items.size() == 1) {
    return fmt::format("Vantrel left out \"{}\": you don't have permission to read it, and the world doesn't need it.",
                       items.front().path);
  }
  return fmt::format("Vantrel left out {} {} you don't have permission to read ({}); the world doesn't need them.",
                     items.size(), noun_of(items), names_of(items));
}

}  // namespace vantrel::supervisor::world_import
