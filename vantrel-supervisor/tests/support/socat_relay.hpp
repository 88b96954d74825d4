// `socat` in front of a port on 127.0.0.1, for as long as it lives: an ordinary intermediary
// that takes what it is sent into its own socket buffers and passes it on as the far end
// takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

class SocatRelay {
 public:
  // Listens on a port of its own and forwards every connection to 127.0.0.1:`to`; throws
  // when socat cannot be started or does not listen.
  explicit SocatRelay(std::uint16_t to);
  SocatRelay(const SocatRelay&) = delete;
  SocatRelay& operator=(const SocatRelay&) = delete;
  ~SocatRelay();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "rest:https://127.0.0.1:PORT/NAME/": a REST repository reached through it.
  [[nodiscard]] std::string repository(std::string_view name) const;

 private:
  std::uint16_t port_;
  std::shared_ptr<supervisor::ChildHandle> process_;
};

}  // namespace vantrel::test
