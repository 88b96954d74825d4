// Where a game server's remote console listens, the password that opens it and the
// protocol it speaks.
#pragma once

#include <string>

#include "core/descriptor/console.hpp"

namespace vantrel::supervisor {

using core::descriptor::RconProtocol;

struct RconTarget {
  // A literal socket address: "127.0.0.1:25575" or "[::1]:25575"; host names are refused.
  std::string address;
  std::string password;  // a secret: never logged or shown
  RconProtocol protocol = RconProtocol::source;
};

}  // namespace vantrel::supervisor
