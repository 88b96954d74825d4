#include "supervisor/world_import/pick/unreadable.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/shell_word.hpp"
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

// Whether `path` is `folder` or lies below it, part by part.
bool at_or_below(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part, ++at) {
    if (part->empty() && std::next(part) == folder.end()) break;  // a trailing slash
    if (at == path.end() || *at != *part) return false;
  }
  return true;
}

// One place the command opens, and what it opens there.
struct Opening {
  fs::path path;
  Need need;
  bool own;
};

// The places `items` open, each once: a place needed both read or passed and looked into is
// looked into; a folder below one that is looked into is opened with it.
std::vector<Opening> openings_of(std::span<const Unreadable> items) {
  std::vector<Opening> openings;
  for (const Unreadable& item : items) {
    auto same = std::find_if(openings.begin(), openings.end(), [&](const Opening& o) { return o.path == item.fix; });
    if (same == openings.end()) {
      openings.push_back(Opening{item.fix, item.need, false});
    } else if (item.need == Need::list || (item.need == Need::read && same->need == Need::pass)) {
      same->need = item.need;
    }
  }
  std::vector<fs::path> looked_into;
  for (const Opening& opening : openings) {
    if (opening.need == Need::list) looked_into.push_back(opening.path);
  }
  std::erase_if(openings, [&](const Opening& opening) {
    if (opening.need == Need::read) return false;
    return std::any_of(looked_into.begin(), looked_into.end(), [&](const fs::path& folder) {
      return folder != opening.path && at_or_below(opening.path, folder);
    });
  });
  std::sort(openings.begin(), openings.end(), [](const Opening& a, const Opening& b) { return a.path < b.path; });
  for (Opening& opening : openings) opening.own = owned_by_me(opening.path);
  return openings;
}

// The folder the command starts in when it names several places, so that it names each by
// its path from there: the deepest one that holds all of them and lies above every folder
// the command opens (this user can go into it before the command has run). None when that
// is the root.
std::optional<fs::path> common_folder(const std::vector<Opening>& openings) {
  if (openings.size() < 2) return std::nullopt;
  std::optional<fs::path> common;
  for (const Opening& opening : openings) {
    const fs::path parent = opening.path.parent_path();
    if (!common) {
      common = parent;
      continue;
    }
    fs::path shared;
    for (auto a = common->begin(), b = parent.begin(); a != common->end() && b != parent.end() && *a == *b; ++a, ++b) {
      shared /= *a;
    }
    common = shared;
  }
  if (!common || common->empty() || *common == common->root_path()) return std::nullopt;
  return common;
}

std::string quoted_paths(const std::vector<const Opening*>& openings, const std::optional<fs::path>& from) {
  std::string words;
  for (const Opening* opening : openings) {
    const fs::path shown = from ? opening->path.lexically_relative(*from) : opening->path;
    words += ' ';
    words += core::shell_quoted(core::unicode::to_valid_utf8(shown.native()));
  }
  return words;
}

// This user as an access entry names them: by name, or by number when they have none.
std::string my_entry_name() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    return core::shell_word(entry->pw_name);
  }
  return std::to_string(::geteuid());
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

ClosedPlace closed_on_the_way(const fs::path& on_disk) {
  fs::path path = on_disk;
  for (int followed = 0; followed < kMostLinksFollowed; ++followed) {
    if (auto real = real_path(path)) return ClosedPlace{*real, false};
    // The last name may be a link that leads on into a closed folder: followed by hand.
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) break;
    const fs::path next(std::string(target, static_cast<std::size_t>(length)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  // A folder on the way cannot be looked into: the nearest one above that can be reached.
  for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
    if (auto real = real_path(up)) return ClosedPlace{*real, true};
    if (up == up.parent_path()) break;
  }
  return ClosedPlace{on_disk, false};
}

Unreadable unreadable_at(std::string path, const fs::path& on_disk) {
  struct stat status {};
  if (::stat(on_disk.c_str(), &status) != 0) {
    const ClosedPlace closed = closed_on_the_way(on_disk);
    return Unreadable{std::move(path), closed.path, Unreadable::Kind::unknown, false,
                      closed.on_the_way ? Need::pass : Need::read};
  }
  const bool folder = S_ISDIR(status.st_mode);
  return Unreadable{std::move(path), on_disk, folder ? Unreadable::Kind::folder : Unreadable::Kind::file, false,
                    folder ? Need::list : Need::read};
}

std::string opening_command(std::span<const Unreadable> items) {
  const std::vector<Opening> openings = openings_of(items);
  const std::optional<fs::path> from = common_folder(openings);
  std::vector<const Opening*> own_read;
  std::vector<const Opening*> own_pass;
  std::vector<const Opening*> read;
  std::vector<const Opening*> pass;
  std::vector<const Opening*> list;
  for (const Opening& opening : openings) {
    // An access entry for a file's owner changes nothing (the owner's own permissions
    // decide), and the owner needs no sudo to change those.
    if (opening.own) {
      (opening.need == Need::pass ? own_pass : own_read).push_back(&opening);
    } else {
      (opening.need == Need::read ? read : opening.need == Need::pass ? pass : list).push_back(&opening);
    }
  }
  const std::string me = my_entry_name();
  std::vector<std::string> parts;
  if (!own_read.empty()) parts.push_back("chmod u+rX" + quoted_paths(own_read, from));
  if (!own_pass.empty()) parts.push_back("chmod u+x" + quoted_paths(own_pass, from));
  if (!read.empty()) parts.push_back(fmt::format("sudo setfacl -m u:{}:r{}", me, quoted_paths(read, from)));
  if (!pass.empty()) parts.push_back(fmt::format("sudo setfacl -m u:{}:x{}", me, quoted_paths(pass, from)));
  if (!list.empty()) {
    parts.push_back(fmt::format("sudo find{} -type d -exec setfacl -m u:{}:rx {{}} +", quoted_paths(list, from), me));
  }
  std::string command;
  if (from) command = fmt::format("cd {} && ", core::shell_quoted(core::unicode::to_valid_utf8(from->native())));
  for (std::size_t i = 0; i < parts.size(); ++i) command += (i > 0 ? " && " : "") + parts[i];
  return command;
}

wi::ImportRefusal unreadable_refusal(std::span<const Unreadable> items) {
  const std::string command = opening_command(items);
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
          "another user may have written them. To let yourself read them, run this and import again: {}",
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
