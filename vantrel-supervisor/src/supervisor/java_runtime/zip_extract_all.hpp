// Unpacking a whole zip archive into a folder as a Java download needs it: links stay
// links, recorded Unix modes are applied, and nothing lands outside the folder, whether
// an entry's own name climbs out or it would be written through a link the archive made.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::supervisor {

// Extracts every entry of `archive` into `target` (created when missing). Folders get
// read, write and search permission for the owner; after all entries are written, each
// file whose Unix mode the archive records gets that mode. The failure is the reader's
// text: an entry that would leave the folder gives "invalid Zip archive: Invalid file
// path". Entries written before a failure stay.
[[nodiscard]] std::expected<void, std::string> zip_extract_all(const std::filesystem::path& archive,
                                                               const std::filesystem::path& target);

}  // namespace vantrel::supervisor
