#include "supervisor/restic/tree_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/files/write_all.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t tree_copy_buffer_bytes = 256 * 1024;

std::error_code tree_copy_errno() { return std::error_code(errno, std::system_category()); }

struct TreeCopy {
  std::unique_ptr<char[]> buffer{new char[tree_copy_buffer_bytes]};
  std::vector<fs::path>& created_links;
};

std::expected<void, FolderError> tree_copy_step(const fs::path& path) {
  if (const std::error_code failed = restore_step("stage", path)) {
    return std::unexpected(folder_error(failed, fmt::format("cannot write {}", folder_path_text(path))));
  }
  return {};
}

// Whether a link's target stays below the copied folder when read from a link `depth`
// folders below it: each name goes one down, each ".." one up, and it must never go above
// where it started.
bool tree_copy_link_stays_inside(const fs::path& target, std::int64_t depth) {
  if (target.is_absolute() || target.has_root_name() || target.has_root_directory()) return false;
  for (const auto& part : target) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// `to` is made, or replaced, unless `existing`: then it must already stand there as a
// file, which is filled (a link there is not followed).
std::expected<void, FolderError> tree_copy_file(TreeCopy& copy, const fs::path& from, const fs::path& to,
                                                bool existing = false) {
  unique_fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in)
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot read {}", folder_path_text(from))));
  struct stat seen {};
  if (::fstat(in.get(), &seen) != 0) {
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot read {}", folder_path_text(from))));
  }
  const auto write_failed = [&] {
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot write {}", folder_path_text(to))));
  };
  if (auto stepped = tree_copy_step(to); !stepped) return stepped;
  unique_fd out(::open(to.c_str(), O_WRONLY | (existing ? 0 : O_CREAT) | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return write_failed();
  if (::fchmod(out.get(), seen.st_mode & 07777) != 0) return write_failed();
  while (true) {
    const ssize_t got = ::read(in.get(), copy.buffer.get(), tree_copy_buffer_bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot read {}", folder_path_text(from))));
    }
    if (got == 0) break;
    if (auto stepped = tree_copy_step(to); !stepped) return stepped;
    if (!write_all(out.get(), std::string_view(copy.buffer.get(), static_cast<std::size_t>(got)))) {
      return write_failed();
    }
  }
  if (::close(out.release()) != 0) return write_failed();
  return {};
}

std::expected<void, FolderError> tree_copy_level(TreeCopy& copy, const fs::path& from, const fs::path& to,
                                                 std::int64_t depth) {
  std::error_code error;
  fs::directory_iterator entries(from, error);
  if (error) return std::unexpected(folder_error(error, fmt::format("cannot list {}", folder_path_text(from))));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path source = entries->path();
    const fs::path target = to / source.filename();
    struct stat seen {};
    if (::lstat(source.c_str(), &seen) != 0) {
      return std::unexpected(
          folder_error(tree_copy_errno(), fmt::format("cannot examine {}", folder_path_text(source))));
    }
    fs::path link_target;
    if (S_ISLNK(seen.st_mode)) {
      link_target = fs::read_symlink(source, error);
      if (error) {
        return std::unexpected(folder_error(error, fmt::format("cannot read the link {}", folder_path_text(source))));
      }
      if (!tree_copy_link_stays_inside(link_target, depth)) continue;
    } else if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) {
      continue;
    }

    // A link standing there is never followed; a link to be made replaces what stands
    // there unless it is a folder.
    struct stat standing {};
    const bool stands = ::lstat(target.c_str(), &standing) == 0;
    if (stands && (S_ISLNK(standing.st_mode) || (S_ISLNK(seen.st_mode) && !S_ISDIR(standing.st_mode)))) {
      if (auto removed = restore_remove_tree(target); !removed) return removed;
    }

    if (S_ISDIR(seen.st_mode)) {
      if (auto stepped = tree_copy_step(target); !stepped) return stepped;
      fs::create_directories(target, error);
      if (error) return std::unexpected(folder_error(error, fmt::format("cannot create {}", folder_path_text(target))));
      if (auto inner = tree_copy_level(copy, source, target, depth + 1); !inner) return inner;
    } else if (S_ISLNK(seen.st_mode)) {
      if (auto stepped = tree_copy_step(target); !stepped) return stepped;
      if (::symlink(link_target.c_str(), target.c_str()) != 0) {
        return std::unexpected(
            folder_error(tree_copy_errno(), fmt::format("cannot create the link {}", folder_path_text(target))));
      }
      copy.created_links.push_back(target);
    } else {
      if (auto copied = tree_copy_file(copy, source, target); !copied) return copied;
    }
  }
  if (error) return std::unexpected(folder_error(error, fmt::format("cannot list {}", folder_path_text(from))));
  return {};
}

// Where a link leads on disk: its target resolved from its own folder, or the nearest
// folder above it that exists when the target itself does not.
std::optional<fs::path> tree_copy_link_destination(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  fs::path joined = link.parent_path() / target;
  while (joined.has_relative_path() && joined.filename().empty()) joined = joined.parent_path();
  while (true) {
    fs::path resolved = fs::canonical(joined, error);
    if (!error) return resolved;
    const std::string last = joined.filename().native();
    if (last.empty() || last == "." || last == ".." || !joined.has_relative_path()) return std::nullopt;
    joined = joined.parent_path();
  }
}

bool tree_copy_lies_inside(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

}  // namespace

std::expected<bool, FolderError> start_tree_entry(const fs::path& from, const fs::path& to, std::int64_t depth,
                                                  std::vector<fs::path>& links) {
  struct stat seen {};
  if (::lstat(from.c_str(), &seen) != 0) {
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot examine {}", folder_path_text(from))));
  }
  if (S_ISREG(seen.st_mode)) {
    if (auto stepped = tree_copy_step(to); !stepped) return std::unexpected(std::move(stepped.error()));
    unique_fd made(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made || ::close(made.release()) != 0) {
      return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot write {}", folder_path_text(to))));
    }
    return true;
  }
  if (S_ISLNK(seen.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(from, error);
    if (error) {
      return std::unexpected(folder_error(error, fmt::format("cannot read the link {}", folder_path_text(from))));
    }
    if (!tree_copy_link_stays_inside(target, depth)) return false;
    if (auto stepped = tree_copy_step(to); !stepped) return std::unexpected(std::move(stepped.error()));
    if (::symlink(target.c_str(), to.c_str()) != 0) {
      return std::unexpected(
          folder_error(tree_copy_errno(), fmt::format("cannot create the link {}", folder_path_text(to))));
    }
    links.push_back(to);
    return true;
  }
  if (!S_ISDIR(seen.st_mode)) return false;
  if (auto stepped = tree_copy_step(to); !stepped) return std::unexpected(std::move(stepped.error()));
  if (::mkdir(to.c_str(), 0777) != 0) {
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot create {}", folder_path_text(to))));
  }
  return true;
}

std::expected<void, FolderError> fill_tree_entry(const fs::path& from, const fs::path& to, std::int64_t depth,
                                                 std::vector<fs::path>& links) {
  TreeCopy copy{.created_links = links};
  struct stat seen {};
  if (::lstat(from.c_str(), &seen) != 0) {
    return std::unexpected(folder_error(tree_copy_errno(), fmt::format("cannot examine {}", folder_path_text(from))));
  }
  if (S_ISREG(seen.st_mode)) return tree_copy_file(copy, from, to, true);
  if (S_ISDIR(seen.st_mode)) return tree_copy_level(copy, from, to, depth + 1);
  return {};  // a link is whole once made
}

std::expected<void, FolderError> remove_links_leading_outside(const std::vector<fs::path>& links,
                                                              const fs::path& folder) {
  // The lexical rule of the copy cannot see a link that climbs out through another link;
  // on disk it can.
  std::error_code error;
  const fs::path inside = fs::canonical(folder, error);
  const bool known = !error;
  std::optional<FolderError> removal_failure;
  for (const auto& link : links) {
    if (known) {
      const auto leads_to = tree_copy_link_destination(link);
      if (leads_to && tree_copy_lies_inside(*leads_to, inside)) continue;
    }
    if (const std::error_code failed = restore_step("drop link", link); failed && !removal_failure) {
      removal_failure = folder_error(failed, fmt::format("cannot remove {}", folder_path_text(link)));
      continue;
    }
    if (auto removed = restore_remove_tree(link); !removed && !removal_failure) removal_failure = removed.error();
  }
  if (removal_failure) return std::unexpected(std::move(*removal_failure));
  return {};
}

std::expected<void, FolderError> copy_tree(const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> links;
  TreeCopy copy{.created_links = links};
  auto copied = tree_copy_level(copy, source, destination, 0);
  auto dropped = remove_links_leading_outside(links, destination);
  if (!copied) return copied;
  return dropped;
}

}  // namespace vantrel::supervisor::restic
