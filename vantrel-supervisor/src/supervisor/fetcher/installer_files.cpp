#include "supervisor/fetcher/installer_files.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/unicode.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

std::string read_failure(const fs::path& path) { return fmt::format("Vantrel could not read {}.", path.string()); }

// The entry's type without following a link: from the listing when it knows, else from
// the entry's own status.
std::expected<fs::file_type, std::string> entry_type(const fs::directory_entry& entry) {
  std::error_code error;
  fs::file_status status = entry.symlink_status(error);
  if (error) return std::unexpected(read_failure(entry.path()));
  return status.type();
}

std::expected<void, std::string> remove_all_or_fail(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return std::unexpected(write_failure_message(path));
  return {};
}

}  // namespace

std::optional<fs::path> plain_relative_path(std::string_view text) {
  if (text.empty() || text.starts_with('/')) return std::nullopt;
  fs::path relative;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") relative /= fs::path(std::string(part));
    first = false;
    start = end + 1;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

std::expected<void, std::string> write_seed_files(const fs::path& work_folder,
                                                  const std::map<std::string, std::string>& seed) {
  for (const auto& [path_text, contents] : seed) {
    std::optional<fs::path> relative = plain_relative_path(path_text);
    if (!relative || core::unicode::count_scalars(contents) > seed_file_limit) {
      return std::unexpected(fmt::format(
          "the game's descriptor asks Vantrel to write {} before installing, which is not a small file inside the "
          "install.",
          path_text));
    }
    const fs::path target = work_folder / *relative;
    std::error_code made;
    fs::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(write_failure_message(target.parent_path()));
    if (!write_whole_file(target, contents)) return std::unexpected(write_failure_message(target));
  }
  return {};
}

std::uint64_t measure_folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto type = entry_type(*it);
    if (!type) continue;
    if (*type == fs::file_type::regular) {
      std::error_code size_error;
      const std::uintmax_t size = it->file_size(size_error);
      if (!size_error) total += size;
    } else if (*type == fs::file_type::directory) {
      total += measure_folder_size(it->path());
    }
  }
  return total;
}

std::string installer_link_message(std::string_view name) {
  return fmt::format("the game's installer left a link ({}), which Vantrel does not install.", name);
}

std::expected<void, std::string> move_install_tree(const fs::path& source, const fs::path& destination) {
  std::error_code made;
  fs::create_directories(destination, made);
  if (made) return std::unexpected(write_failure_message(destination));

  std::vector<fs::directory_entry> entries;
  std::error_code error;
  fs::directory_iterator it(source, error);
  if (error) return std::unexpected(read_failure(source));
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected(read_failure(source));
    entries.push_back(*it);
  }
  if (error) return std::unexpected(read_failure(source));

  for (const fs::directory_entry& entry : entries) {
    auto type = entry_type(entry);
    if (!type) return std::unexpected(type.error());
    const fs::path name = entry.path().filename();
    const fs::path target = destination / name;
    std::error_code probe;
    const fs::file_status there = fs::symlink_status(target, probe);
    if (*type == fs::file_type::directory) {
      if (fs::exists(there) && !fs::is_directory(there)) {
        if (auto removed = remove_all_or_fail(target); !removed) return removed;
      }
      if (auto moved = move_install_tree(entry.path(), target); !moved) return moved;
    } else if (*type == fs::file_type::symlink) {
      return std::unexpected(installer_link_message(core::unicode::to_valid_utf8(name.native())));
    } else {
      if (fs::is_directory(there)) {
        if (auto removed = remove_all_or_fail(target); !removed) return removed;
      }
      std::error_code renamed;
      fs::rename(entry.path(), target, renamed);
      if (renamed) return std::unexpected(write_failure_message(target));
    }
  }
  return {};
}

}  // namespace vantrel::supervisor
