#include "game/cli/usage.hpp"

namespace vantrel::game::cli {

// Two option lines (--observe-seconds and --json) start their description one column
// further left than the others; scripts that read this text rely on it as it is.
const std::string_view usage_text = R"(vantrel-game supervise
vantrel-game host
vantrel-game open <link or folder>
vantrel-game doctor|fetch|launch|probe|verify <game.json or slug> [options]
vantrel-game stop --server-dir <folder> [--json]
vantrel-game client launch <game.json or slug> [--link-file <json>] [--json]
vantrel-game import <game.json or slug> --source <path> --stage <folder> [--json]

Options:
  --accept-licence          Record your own acceptance of the game's terms
  --runtime-root <folder>   Default: runtime/games
  --runtime-version <v>     The version to fetch and run, for a game downloaded
                            from its vendor's site in a chosen version (e.g. 1.4.5.8),
                            or the installer version for a server that installs
                            itself (default: the vendor's current release)
  --java <path>             The java program to run, for a game that asks its host
                            for Java (requires.java); checked with java -version
  --server-dir <folder>     Default: servers/<game>
  --server-id <id>          Default: descriptor game id
  --server-name <name>      Default: descriptor name
  --settings-file <json>    Object of setting values
  --secrets-file <json>     Object of host-generated secret strings
  --import <folder>         A world staged by `vantrel-game import`, applied at
                            this start when the server has no world yet
  --observe-seconds <n>    Probe/verify time after readiness (default 5)
  --evidence <folder>       Default: evidence/<host>, or evidence/linux-x64-apple-container
                            in an Apple container on a Mac
  --target <platform>       fetch only: the platform whose server to fetch, when it is
                            not this one (e.g. linux-x64 from a Mac, for a container)
  --runtime-fetched         launch/probe/verify: start from the runtime already in
                            --runtime-root and never fetch (in an Apple container,
                            after a fetch --target on the Mac)
  --json                   Emit the same NDJSON events as supervise
  --features               Print this build's capability names as JSON

A slug resolves to games/<slug>/game.json. launch stays in the foreground.
stop requests shutdown of a standalone launch owning that server directory.
Electron controls supervise exclusively through stdin; it uses no control file.)";

const std::string_view open_usage_text = R"(vantrel-game open <link or folder>

Shows a link (such as https://... or steam://...) or a folder or file on this
computer with the program the desktop chooses for it. A folder or file whose name
begins with "-" is written with ./ before it.)";

}  // namespace vantrel::game::cli
