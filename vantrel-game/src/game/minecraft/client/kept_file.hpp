// Whether a file already in place can stand for its download: the size and SHA-1 the
// version's metadata gives for it are checked before it is kept, so a damaged or half-made
// file is fetched again instead of being trusted because it is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantrel::game::minecraft_client {

struct ExpectedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;  // 0: the metadata gives none
  std::string sha1;        // empty: the metadata gives none; either case of hexadecimal
};

// A regular file at the path whose size and SHA-1 are the expected ones, where given.
[[nodiscard]] bool file_matches(const ExpectedFile& file);

// `file_matches` for each file, checked on up to `threads` workers: one flag per file, in
// order (non-zero for a file that can be kept).
[[nodiscard]] std::vector<char> files_matching(std::span<const ExpectedFile> files, std::size_t threads);

}  // namespace vantrel::game::minecraft_client
