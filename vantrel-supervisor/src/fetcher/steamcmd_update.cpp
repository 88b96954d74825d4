#include "supervisor/fetcher/steamcmd_update.hpp"

namespace vantrel::supervisor {

// steamcmd is not provided by this build yet, so a Steam game is refused plainly rather
// than half installed.
FetchOutcome steamcmd_app_update(const std::string&, std::uint32_t, const std::optional<std::string>&, bool,
                                 const std::optional<std::string>&, const FetchRequest&) {
  return std::unexpected("this version of Vantrel cannot install a game through Steam's downloader yet.");
}

}  // namespace vantrel::supervisor
