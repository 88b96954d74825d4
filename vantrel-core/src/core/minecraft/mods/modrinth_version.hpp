// What the system reads out of Modrinth's answers: which version of a list to take and
// what of it to keep, the required dependencies, whether a version suits a loader and a
// Minecraft version, and the list texts people type. Pure functions of the documents.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

struct ModrinthVersion {
  std::string project_id;
  std::string id;
  std::string url;                        // the chosen file's address
  std::string file_name;                  // the chosen file's name
  std::vector<std::string> dependencies;  // project ids of the required dependencies
  std::optional<std::string> sha1;        // lower case, only when exactly 40 hex digits

  friend bool operator==(const ModrinthVersion&, const ModrinthVersion&) = default;
};

// A version object, or of a list the first release, else the first beta, else the first
// entry; its primary file (else its first). Nothing when what is needed is missing.
[[nodiscard]] std::optional<ModrinthVersion> read_modrinth_version(const json::Value& value);

// The text when it is exactly 40 hexadecimal digits (either case).
[[nodiscard]] std::optional<std::string> valid_sha1(const std::optional<std::string>& text);

// The project id of the next dependency from `position` on that is "required" with a
// string "project_id"; `position` is left after it.
[[nodiscard]] std::optional<std::string> modrinth_dependency_filter(const std::vector<json::Value>& dependencies,
                                                                    std::size_t& position);

// Every id the filter gives, in order, duplicates kept.
[[nodiscard]] std::vector<std::string> collect_dependency_ids(const std::vector<json::Value>& dependencies);

// The next version object from `position` on for the loader (a Quilt server also takes
// Fabric mods) and the Minecraft version that is not archived; `position` is left after it.
[[nodiscard]] const json::Value* modrinth_version_matches(const std::vector<json::Value>& versions,
                                                          std::size_t& position, std::string_view loader,
                                                          std::string_view minecraft_version);

// The items of a typed list: cut at "," and line feeds, trimmed, empty ones left out.
[[nodiscard]] std::vector<std::string> split_entry_list(std::string_view text);

// Every value once, in byte order.
[[nodiscard]] std::set<std::string> distinct_map_values(const std::map<std::string, std::string>& map);

}  // namespace vantrel::core::minecraft
