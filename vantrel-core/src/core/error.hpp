// The failure value shared across the layers: a snake_case code for machines and a
// whole sentence for the person using the program.
#pragma once

#include <string>

namespace vantrel::core {

struct Error {
  std::string code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vantrel::core
