#include "support/private_bus.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

PrivateBus::PrivateBus(const std::filesystem::path& folder, BusKind kind) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path config = folder / "bus.conf";
  write_file(config, std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>") +
                         (kind == BusKind::system ? "system" : "session") +
                         "</type>\n"
                         "  <listen>unix:path=" +
                         (folder / "bus").string() +
                         "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                         "  </policy>\n</busconfig>\n");
  supervisor::ChildCommand command;
  command.program = "dbus-daemon";
  command.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  EXPECT_TRUE(child.has_value()) << "dbus-daemon cannot be started";
  if (!child) return;
  daemon_ = std::move(*child);
  LineReader reader(daemon_.stdout_pipe.get());
  address_ = reader.next().value_or("");
  EXPECT_TRUE(address_.starts_with("unix:")) << address_;
}

PrivateBus::~PrivateBus() {
  if (!daemon_.handle) return;
  (void)daemon_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
  (void)daemon_.handle->wait();
}

}  // namespace vantrel::test
