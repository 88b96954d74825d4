// The build id of the running program: the first 12 hexadecimal digits of the SHA-256
// of its own file. Workers send it in `ready`; the host writes it into its discovery file.
#pragma once

#include <expected>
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

}  // namespace vantrel::supervisor
