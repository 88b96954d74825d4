// The build id of the running program: the first 12 hexadecimal digits of the SHA-256
// of its own file. Workers send it in `ready`; the host writes it into its discovery file.
//
// Hashing the program file at every start would cost every start a read of the whole
// file, so the id is remembered per program file: in this process, and across processes
// in a small record in the user's cache folder that names each of the last few program
// files by its identity (device, inode, size and change times). A file that changes in any
// way gets a new identity, and its id is computed again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::supervisor {

struct BuildIdError {
  enum class Kind {
    program_unknown,  // the program's path could not be found; each caller words this itself
    unreadable,       // `message` holds the digest's failure
  };
  Kind kind = Kind::program_unknown;
  std::string message;
};

[[nodiscard]] std::expected<std::string, BuildIdError> running_build_id();

// The build id of `program`, through the record in `cache_file` when it names this very
// file (none: no record is read or written). A record that cannot be written is no
// failure. Error: the digest's failure.
[[nodiscard]] std::expected<std::string, std::string> build_id_of(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& cache_file);

// Where running_build_id keeps its record: "vantrel-game/build-id" in $XDG_CACHE_HOME,
// else in $HOME/.cache; none without either.
[[nodiscard]] std::optional<std::filesystem::path> build_id_cache_file();

}  // namespace vantrel::supervisor
