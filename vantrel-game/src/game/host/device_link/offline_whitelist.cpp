#include "game/host/device_link/offline_whitelist.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/settings.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

std::optional<std::string> read_small_text_file(const fs::path& path) {
  auto text = supervisor::read_whole_file(path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whitelist as it stands: empty when there is no file; nothing when a file is there
// but is not a readable JSON array, which is then never written over.
std::optional<Value> read_whitelist_entries(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::nullopt;
  if (!fs::exists(status)) return Value::array();
  const auto text = read_small_text_file(path);
  if (!text) return std::nullopt;
  auto entries = core::json::parse_value(*text);
  if (!entries || !entries->is_array()) return std::nullopt;
  return std::move(*entries);
}

}  // namespace

bool server_runs_offline(const fs::path& folder) {
  const auto text = read_small_text_file(folder / "server.properties");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string squeezed;
    for (char c : line) {
      if (c != ' ') squeezed.push_back(c);
    }
    if (squeezed == "online-mode=false") return true;
  }
  return false;
}

std::optional<std::string> edit_offline_whitelist(const fs::path& folder,
                                                  const core::minecraft::AccessListChange& change) {
  const auto* add = std::get_if<core::minecraft::WhitelistAdd>(&change);
  const auto* remove = std::get_if<core::minecraft::WhitelistRemove>(&change);
  if (add == nullptr && remove == nullptr) return std::nullopt;
  const std::string& name = add != nullptr ? add->name : remove->name;
  if (!server_runs_offline(folder)) return std::nullopt;

  const fs::path path = folder / "whitelist.json";
  auto entries = read_whitelist_entries(path);
  if (!entries) return std::nullopt;
  Value kept = Value::array();
  for (Value& entry : *entries) {
    const bool same_name = entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
                           core::unicode::equals_ascii_ignore_case(entry["name"].get<std::string>(), name);
    if (!same_name) kept.push_back(std::move(entry));
  }
  if (add != nullptr) kept.push_back(Value{{"name", name}, {"uuid", core::minecraft::offline_player_uuid(name)}});

  // Written whole through a temporary, so a failed write leaves the old list as it was.
  if (!supervisor::write_file_atomically(path, core::json::write_pretty(kept))) return std::nullopt;
  if (add != nullptr) return fmt::format("[Vantrel] Added {} to the whitelist (offline-mode server)", name);
  return fmt::format("[Vantrel] Removed {} from the whitelist (offline-mode server)", name);
}

}  // namespace vantrel::game::host
