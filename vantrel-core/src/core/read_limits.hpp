// The caps on whole reads of outside input into memory, by what is read. Past its cap a
// file, an archive entry or an answer is refused unread, in the words of
// `too_large_to_read_text`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::core {

inline constexpr std::uint64_t kMebibyte = 1024 * 1024;

// A modpack's modrinth.index.json: packs of thousands of files index a few MB.
inline constexpr std::uint64_t kModpackIndexLimit = 32 * kMebibyte;
// A metadata file inside a jar (fabric.mod.json, quilt.mod.json, mods.toml, patch.json,
// MANIFEST.MF): a few KB in practice.
inline constexpr std::uint64_t kJarMetadataLimit = 1 * kMebibyte;
// A version or loader document, fetched, taken from an installer or stored, and any other
// document fetched whole: the largest of Mojang's run to a few hundred KB.
inline constexpr std::uint64_t kVersionDocumentLimit = 32 * kMebibyte;
// A file taken whole out of a downloaded archive to be written elsewhere (a library inside
// a loader's installer, a native library): the largest run to tens of MB.
inline constexpr std::uint64_t kArchiveFileLimit = 256 * kMebibyte;
// A server settings file that an imported world edits.
inline constexpr std::uint64_t kWorldSettingsLimit = 16 * kMebibyte;

// "{what} is larger than Vantrel can read ({} MB)." with the limit in whole mebibytes.
[[nodiscard]] std::string too_large_to_read_text(std::string_view what, std::uint64_t limit);

}  // namespace vantrel::core
