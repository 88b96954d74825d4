// Where the program keeps, for this user, what must outlive one run and belongs to no
// server folder: the folder "vantrel" in the user's state folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::supervisor {

// $XDG_STATE_HOME/vantrel when that variable names an absolute folder, otherwise
// $HOME/.local/state/vantrel when HOME does. A relative or empty value counts as unset.
// Error: a sentence saying that neither names one. Nothing is made here.
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_state_folder();

}  // namespace vantrel::supervisor
