// Conventions every fetch step shares: how a download's site is named in messages, how
// digests are compared, and the wording of a failed write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// The site of an address for messages: after the first "://" up to the next '/', a
// second "://" or the end, without any "user:password@" part; "the download server" when
// the address has no "://".
[[nodiscard]] std::string download_host_label(std::string_view address);

// Equal length and equal text, ASCII letters compared without regard to case.
[[nodiscard]] bool digests_match(std::string_view expected, std::string_view actual);

// "Vantrel could not write to {}. ..." naming the folder or file.
[[nodiscard]] std::string write_failure_message(const std::filesystem::path& path);

}  // namespace vantrel::supervisor
