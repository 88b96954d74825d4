#include "core/minecraft/mods/fabric_compat.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

// A non-empty run of ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> fabric_version_number(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

template <class Visit>
void for_each_fabric_version_part(std::string_view text, Visit visit) {
  for (;;) {
    const std::size_t dot = text.find('.');
    visit(text.substr(0, dot));
    if (dot == std::string_view::npos) return;
    text.remove_prefix(dot + 1);
  }
}

// The constraint's parts between runs of white space (ASCII or Unicode).
std::vector<std::string_view> fabric_constraint_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    if (decoded.valid && unicode::is_white_space(decoded.scalar)) {
      if (at > start) parts.push_back(text.substr(start, at - start));
      at += decoded.length;
      start = at;
    } else {
      at += decoded.length;
    }
  }
  if (at > start) parts.push_back(text.substr(start, at - start));
  return parts;
}

bool fabric_constraint_part_matches(std::string_view part, const ModVersion& version) {
  if (part == "*") return true;
  // No operator means equal, with the whole part as the version.
  std::string_view op;
  if (part.starts_with("<=") || part.starts_with(">=")) {
    op = part.substr(0, 2);
  } else if (part.starts_with('<') || part.starts_with('=') || part.starts_with('>')) {
    op = part.substr(0, 1);
  }
  const std::string_view rest = part.substr(op.size());
  const std::optional<ModVersion> wanted = parse_mod_version(rest);
  if (!wanted) return false;
  const std::strong_ordering order = compare_mod_versions(version, *wanted);
  if (op == "<") return order < 0;
  if (op == ">") return order > 0;
  if (op == "<=") return order <= 0;
  if (op == ">=") return order >= 0;
  return order == 0;
}

}  // namespace

std::optional<ModVersion> parse_mod_version(std::string_view text) {
  text = text.substr(0, text.find('+'));
  const std::size_t dash = text.find('-');
  const std::string_view release_part = text.substr(0, dash);
  ModVersion version;
  bool valid = true;
  for_each_fabric_version_part(release_part, [&](std::string_view part) {
    const auto number = fabric_version_number(part);
    if (!number)
      valid = false;
    else
      version.release.push_back(*number);
  });
  if (!valid) return std::nullopt;
  if (dash != std::string_view::npos) {
    const std::string_view pre_part = text.substr(dash + 1);
    if (pre_part.empty()) return std::nullopt;
    std::vector<PreReleaseIdentifier> pre;
    for_each_fabric_version_part(pre_part, [&](std::string_view part) {
      if (const auto number = fabric_version_number(part))
        pre.emplace_back(*number);
      else
        pre.emplace_back(std::string(part));
    });
    version.pre = std::move(pre);
  }
  return version;
}

std::strong_ordering compare_mod_versions(const ModVersion& a, const ModVersion& b) {
  const std::size_t positions = std::max(a.release.size(), b.release.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint64_t left = i < a.release.size() ? a.release[i] : 0;
    const std::uint64_t right = i < b.release.size() ? b.release[i] : 0;
    if (left != right) return left <=> right;
  }
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  // A variant orders by alternative first (numbers before texts), then by value; vectors
  // order lexicographically, the shorter prefix first.
  if (*a.pre < *b.pre) return std::strong_ordering::less;
  if (*b.pre < *a.pre) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

bool version_constraint_matches(std::string_view constraint, const ModVersion& version) {
  const std::vector<std::string_view> parts = fabric_constraint_parts(constraint);
  if (parts.empty()) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return fabric_constraint_part_matches(part, version); });
}

std::vector<FabricConflict> parse_version_predicates(const std::vector<FabricModEntry>& mods) {
  std::vector<FabricConflict> conflicts;
  for (std::size_t i = 0; i < mods.size(); ++i) {
    for (const auto& [named, value] : mods[i].breaks) {
      const auto broken =
          std::find_if(mods.begin(), mods.end(), [&](const FabricModEntry& mod) { return mod.id == named; });
      if (broken == mods.end()) continue;
      const std::optional<ModVersion> installed = parse_mod_version(broken->version);
      if (!installed) continue;
      const auto holds = [&](const json::Value& constraint) {
        return constraint.is_string() &&
               version_constraint_matches(unicode::trim_white_space(constraint.get_ref<const std::string&>()),
                                          *installed);
      };
      const bool matched = value.is_array() ? std::any_of(value.begin(), value.end(), holds) : holds(value);
      if (matched) conflicts.emplace_back(i, static_cast<std::size_t>(broken - mods.begin()));
    }
  }
  return conflicts;
}

bool check_fabric_compat(const std::vector<FabricModEntry>& mods, std::size_t index, const FabricModEntry& candidate) {
  if (index >= mods.size() || mods[index].id != candidate.id) return false;
  const std::vector<FabricConflict> before = parse_version_predicates(mods);
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& [declaring, broken] : before) known.emplace(mods[declaring].id, mods[broken].id);

  std::vector<FabricModEntry> swapped = mods;
  swapped[index] = candidate;
  const std::vector<FabricConflict> after = parse_version_predicates(swapped);
  if (after.size() >= before.size()) return false;
  return std::all_of(after.begin(), after.end(), [&](const FabricConflict& conflict) {
    return known.contains({swapped[conflict.first].id, swapped[conflict.second].id});
  });
}

}  // namespace vantrel::core::minecraft
