#include "version_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/minecraft/loader_merge.hpp"
#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/installed_version.hpp"

namespace vantrel::fuzz {

namespace {

// A file written from the record reads back to the same record and the same bytes.
void check_written_back(const core::minecraft::VersionInfo& record) {
  const std::string written = game::minecraft_client::write_version_info_json(record);
  auto again = game::minecraft_client::parse_version_info(written);
  if (!again || !(*again == record)) std::abort();
  if (game::minecraft_client::write_version_info_json(*again) != written) std::abort();
}

// The bytes as a mod loader's profile, merged over a vanilla version as an install does:
// the merged record is one the client can store.
void check_loader_profile(std::string_view bytes, const core::minecraft::VersionInfo& vanilla) {
  auto value = core::json::parse_value(bytes);
  if (!value) return;
  auto profile = core::minecraft::partial_version_info_from_value(std::move(*value));
  if (!profile) return;
  check_written_back(core::minecraft::merge_loader_profile(*profile, vanilla, "1.20.1"));
}

}  // namespace

void version_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = game::minecraft_client::parse_version_info(bytes);
  check_loader_profile(bytes, record ? *record : core::minecraft::VersionInfo{});
  if (!record) {
    // Every failure says where it was found.
    if (record.error().message.empty() || !record.error().position) std::abort();
    return;
  }
  check_written_back(*record);
}

}  // namespace vantrel::fuzz
