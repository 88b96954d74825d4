// What a folder holds, down to every byte, as a value tests can compare before
// and after: a world that must come through unchanged, a staging folder that
// must be left alone.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vantrel::test {

// Relative path -> "folder", "link <target>", "pipe <mode>", "socket <mode>" or
// "file <mode> <sha1 of the bytes>" for every entry below `folder` (links not
// followed, pipes never opened). An absent folder gives the empty map.
[[nodiscard]] std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

}  // namespace vantrel::test
