#include "supervisor/world_import/plan_check.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"
#include "supervisor/world_import/byte_count.hpp"
#include "supervisor/world_import/refusals.hpp"

namespace vantrel::supervisor::world_import {

namespace wi = core::engine::world_import;

std::expected<std::vector<CheckedCopy>, wi::ImportRefusal> check_plan(const wi::StagePlan& plan,
                                                                      const wi::WorldPick& pick) {
  if (plan.copies.empty()) return std::unexpected(nothing_to_copy_error());
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  sizes.reserve(pick.entries.size());
  for (const wi::PickEntry& entry : pick.entries) sizes.try_emplace(entry.path, entry.size);

  std::vector<CheckedCopy> checked;
  checked.reserve(plan.copies.size());
  std::unordered_set<std::string> targets;
  std::uint64_t total = 0;
  for (const wi::FileCopy& copy : plan.copies) {
    auto entry = sizes.find(copy.from);
    if (entry == sizes.end() || !wi::is_safe_world_path(copy.to)) return std::unexpected(unsafe_world_file_error());
    // Windows and macOS folders do not tell these names apart.
    if (!targets.insert(core::unicode::to_ascii_lower(copy.to)).second) {
      return std::unexpected(unsafe_world_file_error());
    }
    total = saturating_add(total, entry->second);
    checked.push_back(CheckedCopy{&copy, entry->second});
  }
  if (total > kLargestWorldBytes) return std::unexpected(world_too_large_error());
  if (plan.present.empty()) return std::unexpected(unsafe_world_file_error());
  for (const std::string& pattern : plan.present) {
    if (!wi::is_safe_present_pattern(pattern)) return std::unexpected(unsafe_world_file_error());
  }
  for (const wi::IniEdit& edit : plan.ini) {
    if (!wi::is_safe_ini_edit(edit)) return std::unexpected(unsafe_world_file_error());
  }
  for (const wi::JsonEdit& edit : plan.json) {
    if (!wi::is_safe_json_edit(edit)) return std::unexpected(unsafe_world_file_error());
  }
  return checked;
}

}  // namespace vantrel::supervisor::world_import
