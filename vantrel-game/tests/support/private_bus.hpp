// A D-Bus message bus of the test's own (a real dbus-daemon on a socket in a test folder),
// with no service folders and a policy that lets every peer own any name: nothing answers
// on it but what the test starts. Programs find it through DBUS_SESSION_BUS_ADDRESS or
// DBUS_SYSTEM_BUS_ADDRESS, set to `address()`.
#pragma once

#include <filesystem>
#include <string>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

enum class BusKind { session, system };

class PrivateBus {
 public:
  // Starts the daemon with its socket in `folder`; a failure to start fails the test.
  PrivateBus(const std::filesystem::path& folder, BusKind kind);
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  supervisor::ChildProcess daemon_;
  std::string address_;
};

}  // namespace vantrel::test
