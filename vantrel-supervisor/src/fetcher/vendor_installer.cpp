#include "supervisor/fetcher/vendor_installer.hpp"

namespace vantrel::supervisor {

// The installer's console protocol is not driven by this build yet, so such a game is
// refused plainly before anything is downloaded or run.
FetchOutcome run_game_installer(const InstallerRun&, const FetchRequest&) {
  return std::unexpected("this version of Vantrel cannot run this game's installer yet.");
}

}  // namespace vantrel::supervisor
