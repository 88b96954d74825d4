#include "supervisor/fetcher/install_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor {
namespace {

// Far more than a build id takes; a larger file is no marker.
constexpr std::uint64_t build_marker_limit = 64 * 1024;
// A digest per version a vendor ever served leaves this well out of reach.
constexpr std::uint64_t download_record_limit = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> read_build_marker(const std::filesystem::path& folder) {
  // A game can write its runtime folder: a link planted at the marker's name is no marker.
  auto text = read_record_file(folder / build_marker_name, build_marker_limit);
  if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = core::unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> write_build_marker(const std::filesystem::path& folder, std::string_view build_id) {
  // Renamed into place, never written through a link at its name. A marker lost with the
  // computer costs a fetch again, not a wrong answer.
  if (!write_file_atomically(folder / build_marker_name, fmt::format("{}\n", build_id), {.durable = false})) {
    return std::unexpected(write_failure_message(folder));
  }
  return {};
}

std::expected<DownloadRecord, std::string> read_download_record(const std::filesystem::path& path) {
  // Written by rename; a link at its name is refused, not followed.
  auto text = read_record_file(path, download_record_limit);
  if (!text) {
    if (text.error() == ENOENT) return DownloadRecord{};
    return std::unexpected(fmt::format("Vantrel could not read {}.", path.string()));
  }
  const std::string unreadable = fmt::format(
      "Vantrel's record of this game's downloads ({}) cannot be read, so it cannot tell whether a download is the one "
      "it saw before. Nothing was downloaded.",
      path.string());
  auto value = core::json::parse_value(*text);
  if (!value || !value->is_object()) return std::unexpected(unreadable);
  DownloadRecord record;
  for (const auto& [version, digest] : value->items()) {
    if (!digest.is_string()) return std::unexpected(unreadable);
    record.emplace(version, digest.get<std::string>());
  }
  return record;
}

std::expected<void, std::string> write_json_atomically(const std::filesystem::path& path,
                                                       const DownloadRecord& record) {
  if (path.has_parent_path()) {
    if (auto made = create_folder(path.parent_path()); !made) return made;
  }
  core::json::Value value = core::json::Value::object();
  for (const auto& [version, digest] : record) value[version] = digest;
  if (!write_file_atomically(path, core::json::write_pretty(value))) {
    return std::unexpected(write_failure_message(path));
  }
  return {};
}

std::expected<void, std::string> make_server_runnable(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected("The game's server program is missing.");
  const unsigned mode = status.st_mode & 07777;
  if (::chmod(path.c_str(), runnable_mode(mode)) != 0) {
    return std::unexpected("The game's server program could not be made runnable.");
  }
  return {};
}

std::expected<void, std::error_code> remove_path_any(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
  return {};
}

std::expected<void, std::string> create_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(write_failure_message(path));
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(write_failure_message(folder));
  return {};
}

}  // namespace vantrel::supervisor
