// Where a game server's remote console listens and the password that opens it.
#pragma once

#include <string>

namespace vantrel::supervisor {

struct RconTarget {
  // A literal socket address: "1.2.3.4:port" or "[v6]:port"; host names are refused.
  std::string address;
  std::string password;
};

}  // namespace vantrel::supervisor
