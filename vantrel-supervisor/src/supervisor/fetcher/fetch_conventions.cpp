#include "supervisor/fetcher/fetch_conventions.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"

namespace vantrel::supervisor {

std::string download_host_label(std::string_view address) {
  if (address.find("://") == std::string_view::npos) return "the download server";
  return url_host_for_message(address);
}

bool digests_match(std::string_view expected, std::string_view actual) {
  return core::unicode::equals_ascii_ignore_case(expected, actual);
}

std::string write_failure_message(const std::filesystem::path& path) {
  return fmt::format(
      "Vantrel could not write to {}. Check there is space on the drive and that the folder is not read-only.",
      path.string());
}

}  // namespace vantrel::supervisor
