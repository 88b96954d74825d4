#include "supervisor/world_import/pick/unreadable.hpp"

#include <endian.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Whether `path` is `folder` or lies below it, part by part.
bool at_or_below(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part, ++at) {
    if (part->empty() && std::next(part) == folder.end()) break;  // a trailing slash
    if (at == path.end() || *at != *part) return false;
  }
  return true;
}

// The access entries of a place as the kernel keeps them: none beyond the permission bits
// (base), some (extended, each {tag, permissions, id}), or a filesystem that keeps none.
struct AccessEntries {
  enum class Kind : std::uint8_t { base, extended, unsupported };
  Kind kind = Kind::base;
  std::vector<posix_acl_xattr_entry> entries;
};

AccessEntries access_entries_of(const fs::path& path) {
  // Read through the path alone, as a look at its status is: this user need not read it.
  std::vector<char> bytes(sizeof(posix_acl_xattr_header) + 64 * sizeof(posix_acl_xattr_entry));
  ssize_t size = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (size >= 0 || errno != ERANGE || bytes.size() >= 1024 * 1024) break;
    bytes.resize(bytes.size() * 4);
  }
  if (size < 0) {
    // Told apart: a filesystem without access entries; anything else (none there, or a
    // place this user cannot look at) is taken as the permission bits alone, as setfacl
    // itself would find them.
    return AccessEntries{errno == EOPNOTSUPP ? AccessEntries::Kind::unsupported : AccessEntries::Kind::base, {}};
  }
  AccessEntries found;
  posix_acl_xattr_header header{};
  if (static_cast<std::size_t>(size) < sizeof header) return found;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return found;
  bool mask = false;
  for (std::size_t at = sizeof header; at + sizeof(posix_acl_xattr_entry) <= static_cast<std::size_t>(size);
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, bytes.data() + at, sizeof entry);
    entry.e_tag = le16toh(entry.e_tag);
    entry.e_perm = le16toh(entry.e_perm);
    entry.e_id = le32toh(entry.e_id);
    mask = mask || entry.e_tag == ACL_MASK;
    found.entries.push_back(entry);
  }
  // Without a mask an access list holds the three entries of the permission bits alone.
  found.kind = mask ? AccessEntries::Kind::extended : AccessEntries::Kind::base;
  if (!mask) found.entries.clear();
  return found;
}

// Permissions as setfacl reads (and getfacl writes) them.
std::string permission_text(unsigned permissions) {
  std::string text = "---";
  if ((permissions & ACL_READ) != 0) text[0] = 'r';
  if ((permissions & ACL_WRITE) != 0) text[1] = 'w';
  if ((permissions & ACL_EXECUTE) != 0) text[2] = 'x';
  return text;
}

unsigned need_permissions(Need need) {
  switch (need) {
    case Need::read: return ACL_READ;
    case Need::pass: return ACL_EXECUTE;
    case Need::list: return ACL_READ | ACL_EXECUTE;
  }
  return ACL_READ;
}

// The entries that give this user (`me`, as an entry names them, uid `my_id`) `need` of a
// place whose access list is `acl`, changing no other account's access: an entry of this
// user's in the group class counts only as far as the mask lets it, so the mask gains what
// this user needs, and every other entry the mask limits loses what the mask newly lets
// through, so that what it grants is what it granted before. setfacl is given the mask, so
// it does not recompute it as the union of the group class (which would make every masked
// entry count in full).
std::string exact_entries(const AccessEntries& acl, unsigned need, const std::string& me, uid_t my_id) {
  unsigned mask = 0;
  unsigned mine = 0;
  for (const posix_acl_xattr_entry& entry : acl.entries) {
    if (entry.e_tag == ACL_MASK) mask = entry.e_perm;
    if (entry.e_tag == ACL_USER && entry.e_id == my_id) mine = entry.e_perm;
  }
  const unsigned let_through = need & ~mask;
  std::vector<std::string> entries;
  for (const posix_acl_xattr_entry& entry : acl.entries) {
    if ((entry.e_perm & let_through) == 0) continue;
    const std::string kept = permission_text(entry.e_perm & ~let_through);
    if (entry.e_tag == ACL_USER && entry.e_id != my_id) entries.push_back(fmt::format("u:{}:{}", entry.e_id, kept));
    if (entry.e_tag == ACL_GROUP_OBJ) entries.push_back("g::" + kept);
    if (entry.e_tag == ACL_GROUP) entries.push_back(fmt::format("g:{}:{}", entry.e_id, kept));
  }
  entries.push_back(fmt::format("u:{}:{}", me, permission_text(mine | need)));
  entries.push_back("m::" + permission_text(mask | need));
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : ",") + entry;
  return text;
}

// One place the command opens, and what it opens there.
struct Opening {
  fs::path path;
  Need need;
  bool own;
  AccessEntries access;
};

// The places `items` open, each once: a place needed both read or passed and looked into is
// looked into; a folder below one that is looked into is opened with it.
std::vector<Opening> openings_of(std::span<const Unreadable> items) {
  std::vector<Opening> openings;
  for (const Unreadable& item : items) {
    auto same = std::find_if(openings.begin(), openings.end(), [&](const Opening& o) { return o.path == item.fix; });
    if (same == openings.end()) {
      openings.push_back(Opening{item.fix, item.need, false, {}});
    } else if (item.need == Need::list || (item.need == Need::read && same->need == Need::pass)) {
      same->need = item.need;
    }
  }
  for (Opening& opening : openings) opening.access = access_entries_of(opening.path);
  std::vector<fs::path> looked_into;
  for (const Opening& opening : openings) {
    if (opening.need == Need::list) looked_into.push_back(opening.path);
  }
  // A folder below one looked into is opened with it, as far as it has no access list of
  // its own (which the look passes over): one that has is opened by itself.
  std::erase_if(openings, [&](const Opening& opening) {
    if (opening.need == Need::read || opening.access.kind == AccessEntries::Kind::extended) return false;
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

// This user as an access entry names them: by name, or by number when they have none or
// one that a shell would have to be told is one word (the name goes inside a quoted script
// too).
std::string my_entry_name() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    const std::string name = entry->pw_name;
    if (!name.empty() && core::shell_word(name) == name) return name;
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

namespace {

// What was picked, as far as `items` tell it: the place of one that lies in the pick by its
// path there (not behind a link, nor a folder on the way), without that path.
std::optional<fs::path> picked_of(std::span<const Unreadable> items) {
  for (const Unreadable& item : items) {
    if (item.link || item.need == Need::pass || item.kind == Unreadable::Kind::unknown) continue;
    fs::path picked = item.fix;
    bool below = true;
    const fs::path path(item.path);
    std::vector<fs::path> names(path.begin(), path.end());
    for (auto name = names.rbegin(); name != names.rend() && below; ++name) {
      below = picked.filename() == *name;
      picked = picked.parent_path();
    }
    if (below && picked.is_absolute()) return picked;
  }
  return std::nullopt;
}

// A copy of `picked` that is this user's alone, in the current folder, for a pick whose
// files lie on a filesystem that keeps no access lists: an entry of this user's cannot be
// given there, and nothing else opens a file to them without opening it to others. The
// copy's folder is made theirs and closed to everyone else before anything is put in it;
// root only reads the pick, and this user writes the copy, which so is theirs.
struct PickCopy {
  std::string command;
  fs::path pick;  // what to import instead
};
std::optional<PickCopy> copy_of_pick(const fs::path& picked) {
  char* current = ::getcwd(nullptr, 0);
  if (current == nullptr) return std::nullopt;
  const fs::path here(current);
  std::free(current);
  const std::string stem = picked.filename().empty() ? std::string("world") : picked.filename().native();
  fs::path copy;
  for (int attempt = 1; attempt <= 9 && copy.empty(); ++attempt) {
    const fs::path candidate = here / (attempt == 1 ? stem + "-copy" : fmt::format("{}-copy-{}", stem, attempt));
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0 && errno == ENOENT) copy = candidate;
  }
  if (copy.empty()) return std::nullopt;
  const auto quoted = [](const fs::path& path) {
    return core::shell_quoted(core::unicode::to_valid_utf8(path.native()));
  };
  struct stat status {};
  const bool folder = ::stat(picked.c_str(), &status) != 0 || S_ISDIR(status.st_mode);
  if (folder) {
    return PickCopy{fmt::format("mkdir -m 700 {} && sudo tar -C {} -chSf - . | tar -C {} --no-overwrite-dir -xf -",
                                quoted(copy), quoted(picked), quoted(copy)),
                    copy};
  }
  return PickCopy{fmt::format("mkdir -m 700 {} && sudo tar -C {} -chSf - {} | tar -C {} -xf -", quoted(copy),
                              quoted(picked.parent_path()), quoted(picked.filename()), quoted(copy)),
                  copy / picked.filename()};
}

// The copy to make instead of opening `openings`, when one of another user's lies on a
// filesystem that keeps no access lists.
std::optional<PickCopy> copy_instead(std::span<const Unreadable> items, const std::vector<Opening>& openings) {
  const bool without_lists = std::any_of(openings.begin(), openings.end(), [](const Opening& opening) {
    return !opening.own && opening.access.kind == AccessEntries::Kind::unsupported;
  });
  if (!without_lists) return std::nullopt;
  const std::optional<fs::path> picked = picked_of(items);
  if (!picked) return std::nullopt;
  return copy_of_pick(*picked);
}

}  // namespace

std::string opening_command(std::span<const Unreadable> items) {
  const std::vector<Opening> openings = openings_of(items);
  if (auto copy = copy_instead(items, openings)) return copy->command;
  const std::optional<fs::path> from = common_folder(openings);
  const std::string me = my_entry_name();
  std::vector<const Opening*> own_read;
  std::vector<const Opening*> own_pass;
  std::vector<const Opening*> read;
  std::vector<const Opening*> pass;
  std::vector<const Opening*> list;
  // Places with an access list of their own, by the entries that open them.
  std::vector<std::pair<std::string, std::vector<const Opening*>>> exact;
  for (const Opening& opening : openings) {
    // An access entry for a file's owner changes nothing (the owner's own permissions
    // decide), and the owner needs no sudo to change those.
    if (opening.own) {
      (opening.need == Need::pass ? own_pass : own_read).push_back(&opening);
      continue;
    }
    if (opening.need == Need::list) list.push_back(&opening);
    if (opening.access.kind == AccessEntries::Kind::extended) {
      const std::string entries = exact_entries(opening.access, need_permissions(opening.need), me, ::geteuid());
      auto same = std::find_if(exact.begin(), exact.end(), [&](const auto& e) { return e.first == entries; });
      if (same == exact.end()) {
        exact.emplace_back(entries, std::vector{&opening});
      } else {
        same->second.push_back(&opening);
      }
    } else if (opening.need != Need::list) {
      (opening.need == Need::read ? read : pass).push_back(&opening);
    }
  }
  std::vector<std::string> parts;
  if (!own_read.empty()) parts.push_back("chmod u+rX" + quoted_paths(own_read, from));
  if (!own_pass.empty()) parts.push_back("chmod u+x" + quoted_paths(own_pass, from));
  // Without an access list of its own, a place's group class is its group alone, so the
  // mask setfacl computes (the group's permissions and this user's) lets nobody else in.
  if (!read.empty()) parts.push_back(fmt::format("sudo setfacl -m u:{}:r{}", me, quoted_paths(read, from)));
  if (!pass.empty()) parts.push_back(fmt::format("sudo setfacl -m u:{}:x{}", me, quoted_paths(pass, from)));
  for (const auto& [entries, places] : exact) {
    parts.push_back(fmt::format("sudo setfacl -m {}{}", entries, quoted_paths(places, from)));
  }
  // The folders below one looked into are not known yet: each that has no access list of
  // its own is opened as such a place is; one that has is passed over, and the next import,
  // which can see it, names it with its own entries.
  if (!list.empty()) {
    parts.push_back(fmt::format(
        "sudo find{} -type d -exec sh -c 'for d do [ -n \"$(getfacl -sacp -- \"$d\")\" ] || setfacl -m u:{}:rx -- "
        "\"$d\" || exit; done' sh {{}} +",
        quoted_paths(list, from), me));
  }
  std::string command;
  if (from) command = fmt::format("cd {} && ", core::shell_quoted(core::unicode::to_valid_utf8(from->native())));
  for (std::size_t i = 0; i < parts.size(); ++i) command += (i > 0 ? " && " : "") + parts[i];
  return command;
}

std::string opening_advice(std::span<const Unreadable> items) {
  const std::vector<Opening> openings = openings_of(items);
  if (auto copy = copy_instead(items, openings)) {
    return fmt::format(
        "make a copy of what you picked that is yours alone with this (the disk it is on keeps no access lists, "
        "which would let you alone read it where it is), and import the copy, \"{}\", instead: {}",
        core::unicode::to_valid_utf8(copy->pick.native()), copy->command);
  }
  return "run this and import again: " + opening_command(items);
}

wi::ImportRefusal unreadable_refusal(std::span<const Unreadable> items) {
  const std::string advice = opening_advice(items);
  if (items.size() == 1 && items.front().link) {
    return staging_refusal(
        wi::ImportRefusalCode::read_failed,
        fmt::format("Vantrel can't read what the link \"{}\" in what you picked leads to: you don't have permission "
                    "to. To let yourself read it, {}",
                    items.front().path, advice));
  }
  if (items.size() == 1) {
    const std::string what = items.front().path.empty() ? std::string("what you picked")
                                                        : fmt::format("\"{}\" in what you picked", items.front().path);
    return staging_refusal(wi::ImportRefusalCode::read_failed,
                           fmt::format("Vantrel can't read {}: you don't have permission to. A server that ran as "
                                       "another user may have written it. To let yourself read it, {}",
                                       what, advice));
  }
  return staging_refusal(
      wi::ImportRefusalCode::read_failed,
      fmt::format(
          "Vantrel can't read {} {} in what you picked ({}): you don't have permission to. A server that ran as "
          "another user may have written them. To let yourself read them, {}",
          items.size(), noun_of(items), names_of(items), advice));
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
