// Fabric mods declare in fabric.mod.json which versions of other mods they break. Before a
// client launches, the mods of an instance are checked against each other, and another
// version of a mod is taken only when it makes the conflicts strictly fewer. Nothing here
// reads files or the network.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// One installed Fabric mod as its fabric.mod.json describes it.
struct FabricModEntry {
  std::string id;
  std::string version;
  // "breaks": id of the mod named -> a constraint string or an array of them (any other
  // value constrains nothing); ascending byte order of the ids.
  std::map<std::string, json::Value> breaks;

  friend bool operator==(const FabricModEntry&, const FabricModEntry&) = default;
};

// A pre-release identifier: a number, or any other text (possibly empty). A number sorts
// before every text, numbers by value, texts byte by byte.
using PreReleaseIdentifier = std::variant<std::uint64_t, std::string>;

struct ModVersion {
  std::vector<std::uint64_t> release;                    // at least one number
  std::optional<std::vector<PreReleaseIdentifier>> pre;  // at least one identifier when present

  friend bool operator==(const ModVersion&, const ModVersion&) = default;
};

// Dotted numbers, then after the first "-" a dotted pre-release part; anything after the
// first "+" is build metadata and ignored. Nothing for a text that is not a version.
[[nodiscard]] std::optional<ModVersion> parse_mod_version(std::string_view text);

// Release numbers first (a missing position reads as 0, so 1.2 equals 1.2.0); at equal
// releases a version with a pre-release part is the smaller, two pre-release lists compared
// identifier by identifier, the shorter of two otherwise equal lists being the smaller.
[[nodiscard]] std::strong_ordering compare_mod_versions(const ModVersion& a, const ModVersion& b);

// Whether one constraint string holds for the version: its parts, split at white space,
// must all hold; a part is "*" or a version after "<=", ">=", "<", "=", ">" or none
// (meaning "="). A part whose version does not parse, and a blank string, hold for nothing.
[[nodiscard]] bool version_constraint_matches(std::string_view constraint, const ModVersion& version);

// A conflict: the mod at `declaring` breaks the version installed of the mod at `broken`.
using FabricConflict = std::pair<std::size_t, std::size_t>;

// Every conflict of the list, mods in list order and each mod's breaks in key order; a key
// names the first mod of that id, and gives at most one conflict.
[[nodiscard]] std::vector<FabricConflict> parse_version_predicates(const std::vector<FabricModEntry>& mods);

// Whether putting `candidate` (a mod of the same id) in place of mods[index] is worth it:
// the conflicts become strictly fewer and none of them, as a pair of mod ids, is new.
// False for an index outside the list.
[[nodiscard]] bool check_fabric_compat(const std::vector<FabricModEntry>& mods, std::size_t index,
                                       const FabricModEntry& candidate);

}  // namespace vantrel::core::minecraft
