#include "game/storage/storage_report.hpp"

#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "game/storage/install_entries.hpp"

namespace vantrel::game::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRoomText = "This computer would not say how much room its drive has.";

fs::path storage_base(const std::optional<fs::path>& install_folder) {
  fs::path base;
  if (install_folder) {
    base = *install_folder;
  } else {
    const char* home = std::getenv("HOME");
    base = home != nullptr && core::unicode::is_valid_utf8(home) ? fs::path(home) : fs::path(".");
  }
  if (!base.native().starts_with('/')) {
    std::error_code error;
    const fs::path working = fs::current_path(error);
    if (!error) base = working / base;
  }
  return base;
}

core::json::Value storage_gb_value(std::uint64_t bytes) {
  const double value = gigabytes(bytes);
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

double gigabytes(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(1ULL << 30) * 100.0) / 100.0;
}

std::uint64_t directory_size(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
  }
  if (!fs::is_directory(status)) return 0;
  std::uint64_t total = 0;
  fs::directory_iterator entries(path, error);
  if (error) return 0;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    total += directory_size(it->path());
  }
  return total;
}

std::string mount_point_of(std::string_view path, const std::optional<std::string>& mount_table) {
  std::string best = "/";
  if (!mount_table) return best;
  std::string_view table = *mount_table;
  while (!table.empty()) {
    const std::size_t feed = table.find('\n');
    std::string_view line = table.substr(0, feed);
    table = feed == std::string_view::npos ? std::string_view() : table.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    const std::string_view raw = line.substr(first_space + 1, line.find(' ', first_space + 1) - first_space - 1);
    std::string field;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw.substr(i, 4) == "\\040") {
        field.push_back(' ');
        i += 3;
      } else {
        field.push_back(raw[i]);
      }
    }
    if (field.empty() || field.front() != '/') continue;
    const bool matches =
        path == field || (field.ends_with('/') ? path.starts_with(field) : path.starts_with(field + "/"));
    if (matches && field.size() > best.size()) best = std::move(field);
  }
  return best;
}

std::expected<core::json::Value, std::string> storage_report(const std::optional<fs::path>& install_folder,
                                                             const std::optional<std::string>& mount_table) {
  fs::path probe = storage_base(install_folder);
  while (true) {
    std::error_code error;
    (void)fs::status(probe, error);
    if (!error) break;
    const fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) return std::unexpected(std::string(kNoRoomText));
    probe = parent;
  }
  struct statvfs stats {};
  if (::statvfs(probe.c_str(), &stats) != 0) return std::unexpected(std::string(kNoRoomText));
  const std::uint64_t fragment = stats.f_frsize;
  const std::uint64_t total = static_cast<std::uint64_t>(stats.f_blocks) * fragment;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(stats.f_bfree) * fragment;
  const std::uint64_t used = total > free_bytes ? total - free_bytes : 0;
  const std::uint64_t available = static_cast<std::uint64_t>(stats.f_bavail) * fragment;

  const std::string mount = mount_point_of(core::unicode::to_valid_utf8(probe.native()), mount_table);
  std::uint64_t installation = 0;
  if (install_folder) {
    for (const InstallEntry& entry : kInstallEntries) installation += directory_size(*install_folder / entry.name);
  }

  core::json::Value disk = core::json::Value::object();
  disk["Available"] = available;
  disk["Filesystem"] = mount;
  disk["Mount"] = mount;
  disk["Total"] = total;
  disk["Used"] = used;
  core::json::Value report = core::json::Value::object();
  report["disks"] = core::json::Value::array({std::move(disk)});
  report["installDrive"] = install_folder ? core::json::Value(mount) : core::json::Value(nullptr);
  report["totalStorageFreeGB"] = storage_gb_value(available);
  report["totalStorageGB"] = storage_gb_value(total);
  report["totalStorageUsedGB"] = storage_gb_value(used);
  report["vantrelStorage"] = storage_gb_value(installation);
  return report;
}

}  // namespace vantrel::game::storage
