#include "game/client/desktop_open.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "game/client/desktop_portal.hpp"
#include "game/client/xdg_open.hpp"

namespace vantrel::game::client {

namespace detail {

bool runs_in_container_under(const std::filesystem::path& root) {
  if (std::getenv("CONTAINER_ID") != nullptr) return true;
  for (const char* marker : {".dockerenv", "run/.containerenv", ".flatpak-info"}) {
    struct stat info {};
    if (::stat((root / marker).c_str(), &info) == 0) return true;
  }
  return false;
}

std::expected<void, std::string> open_path_for_user_under(std::string_view target, const std::filesystem::path& root) {
  // xdg-open reads such a target as one of its own options, and nothing the user meant
  // is opened; "./-name" names the same file safely.
  if (target.starts_with('-')) {
    return std::unexpected(fmt::format(
        "Vantrel cannot open {}: a name that begins with \"-\" would be taken as an option. For a folder or file of "
        "that name, write ./{} instead.",
        target, target));
  }
  using Opener = OpenOutcome (*)(std::string_view);
  const std::array<Opener, 2> order = runs_in_container_under(root)
                                          ? std::array<Opener, 2>{open_with_desktop_portal, open_with_xdg_open}
                                          : std::array<Opener, 2>{open_with_xdg_open, open_with_desktop_portal};
  std::string message;
  for (Opener opener : order) {
    OpenOutcome outcome = opener(target);
    if (std::holds_alternative<open_outcome::Opened>(outcome)) return {};
    if (auto* failed = std::get_if<open_outcome::Failed>(&outcome)) return std::unexpected(std::move(failed->message));
    message = std::move(std::get<open_outcome::TryNext>(outcome).message);
  }
  return std::unexpected(std::move(message));
}

}  // namespace detail

bool runs_in_container() { return detail::runs_in_container_under("/"); }

std::expected<void, std::string> open_path_for_user(std::string_view target) {
  return detail::open_path_for_user_under(target, "/");
}

}  // namespace vantrel::game::client
