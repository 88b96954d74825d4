#include "game/client/desktop_open.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/children/command.hpp"
#include "support/child_lines.hpp"
#include "support/private_bus.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::client {
namespace {

namespace fs = std::filesystem;

// The fake portal on a private session bus; every call it gets is a line of its log.
class FakePortal {
 public:
  FakePortal(const test::PrivateBus& bus, const fs::path& log, bool refuse) : log_(log) {
    supervisor::ChildCommand command;
    command.program = test::test_program("fake_desktop_portal");
    command.args = {log.string(), refuse ? "refuse" : "reply"};
    command.env_changes["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    command.stdin_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    portal_ = std::move(*child);
    test::LineReader reader(portal_.stdout_pipe.get());
    EXPECT_EQ(reader.next(), "ready");
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  ~FakePortal() {
    if (!portal_.handle) return;
    (void)portal_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)portal_.handle->wait();
  }

  [[nodiscard]] std::string calls() const { return fs::exists(log_) ? test::read_file(log_) : std::string(); }

 private:
  fs::path log_;
  supervisor::ChildProcess portal_;
};

// A folder with a fake `xdg-open` that logs its argument and MM_NOTTTY, then does what
// FAKE_XDG_MODE says: exit with that status, "sleep" (past the five seconds) or "kill"
// (ends by a signal).
class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(const fs::path& folder) : bin_(folder / "bin"), log_(folder / "xdg-open.log") {
    fs::create_directories(bin_);
    test::write_file(bin_ / "xdg-open",
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$1\" \"MM_NOTTTY=$MM_NOTTTY\" \"pid=$$\" >> \"$FAKE_XDG_LOG\"\n"
                     "case \"$FAKE_XDG_MODE\" in\n"
                     "  sleep) exec /bin/sleep 30 ;;\n"
                     "  kill) kill -KILL $$ ;;\n"
                     "  *) exit \"$FAKE_XDG_MODE\" ;;\n"
                     "esac\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  ~FakeXdgOpen() {
    // A sleeping one is left running by the command; end it here.
    for (const std::string& line : lines()) {
      if (line.starts_with("pid=")) ::kill(std::stoi(line.substr(4)), SIGKILL);
    }
  }

  [[nodiscard]] const fs::path& bin() const { return bin_; }
  [[nodiscard]] const fs::path& log() const { return log_; }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!fs::exists(log_)) return out;
    const std::string text = test::read_file(log_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
  // The targets it was given.
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); i += 3) out.push_back(all[i]);
    return out;
  }

 private:
  fs::path bin_;
  fs::path log_;
};

class DesktopOpen : public ::testing::Test {
 protected:
  DesktopOpen() : xdg_(dir_.path()) {
    fs::create_directories(dir_ / "folder");
    test::write_file(dir_ / "file.txt", "x");
  }

  // `vantrel-game open <target>` in the container order (an empty CONTAINER_ID), with
  // the fake xdg-open alone on PATH.
  test::ProgramRun open(const std::string& target, const std::string& xdg_mode,
                        std::optional<std::string> bus_address) {
    test::ProgramOptions options;
    options.working_dir = dir_.path();
    options.env_changes = {
        {"PATH", xdg_.bin().string()},
        {"FAKE_XDG_LOG", xdg_.log().string()},
        {"FAKE_XDG_MODE", xdg_mode},
        {"CONTAINER_ID", ""},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address.value_or("unix:path=" + (dir_ / "no-bus").string())},
    };
    return test::run_game_program({"open", target, "ignored", "arguments"}, options);
  }

  test::TempDir dir_;
  FakeXdgOpen xdg_;
};

TEST_F(DesktopOpen, InAContainerThePortalGetsTargetsAsLinksOrDescriptors) {
  test::PrivateBus bus(dir_.path(), test::BusKind::session);
  FakePortal portal(bus, dir_ / "portal.log", /*refuse=*/false);
  test::write_file(dir_ / "C:\\games", "a file whose name has a drive letter");
  fs::create_directories(dir_ / "a:b");
  struct Case {
    std::string target;
    std::string call;
  };
  const std::vector<Case> cases = {
      {(dir_ / "folder").string(), "OpenDirectory " + (dir_ / "folder").string()},
      {"folder", "OpenDirectory " + (dir_ / "folder").string()},
      {(dir_ / "file.txt").string(), "OpenFile " + (dir_ / "file.txt").string()},
      {"mailto:x", "OpenURI mailto:x"},
      {"steam://rungameid/1", "OpenURI steam://rungameid/1"},
      {"1+a:b", "OpenURI 1+a:b"},
      {"C:\\games", "OpenFile " + (dir_ / "C:\\games").string()},
      {(dir_ / "a:b").string(), "OpenDirectory " + (dir_ / "a:b").string()},
  };
  std::string expected;
  for (const Case& c : cases) {
    auto run = open(c.target, "0", bus.address());
    EXPECT_EQ(run.status, 0) << c.target << ": " << run.err;
    EXPECT_EQ(run.out + run.err, "") << c.target;
    expected += c.call + "\n";
  }
  EXPECT_EQ(portal.calls(), expected);
  EXPECT_TRUE(xdg_.lines().empty());

  // A path that is not there is refused at once: xdg-open is not asked.
  auto missing = open((dir_ / "nowhere").string(), "0", bus.address());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "It does not exist.\n");
  EXPECT_EQ(portal.calls(), expected);
  EXPECT_TRUE(xdg_.lines().empty());
}

TEST_F(DesktopOpen, ARefusingPortalLeavesItToXdgOpen) {
  test::PrivateBus bus(dir_.path(), test::BusKind::session);
  FakePortal portal(bus, dir_ / "portal.log", /*refuse=*/true);
  auto refused = open("steam://rungameid/1", "4", bus.address());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "xdg-open could not open it (code 4).\n");
  EXPECT_EQ(portal.calls(), "OpenURI steam://rungameid/1\n");
  const std::vector<std::string> seen = xdg_.lines();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "steam://rungameid/1");
  EXPECT_EQ(seen[1], "MM_NOTTTY=1");

  auto opened = open("folder", "0", bus.address());
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(xdg_.targets(), (std::vector<std::string>{"steam://rungameid/1", "folder"}));
}

TEST_F(DesktopOpen, WithoutABusXdgOpensOutcomeDecides) {
  struct Case {
    std::string mode;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"2", 1, "It does not exist.\n"},
      {"3", 1, "This computer has no program here to open it with.\n"},
      {"127", 1, "This computer has no program here to open it with.\n"},
      {"4", 1, "xdg-open could not open it (code 4).\n"},
      {"kill", 1, "xdg-open was stopped.\n"},
  };
  for (const Case& c : cases) {
    auto run = open("https://example.test/x", c.mode, std::nullopt);
    EXPECT_EQ(run.status, c.status) << c.mode;
    EXPECT_EQ(run.err, c.err) << c.mode;
    EXPECT_EQ(run.out, "") << c.mode;
  }
  EXPECT_EQ(xdg_.lines().at(1), "MM_NOTTTY=1");
  EXPECT_EQ(xdg_.targets().size(), cases.size());

  fs::remove(xdg_.bin() / "xdg-open");
  auto absent = open("https://example.test/x", "0", std::nullopt);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "xdg-open is not installed.\n");
}

TEST_F(DesktopOpen, AnXdgOpenStillRunningAfterFiveSecondsHasOpenedIt) {
  const auto started = std::chrono::steady_clock::now();
  auto run = open("folder", "sleep", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  // It waited its five seconds, and did not wait for the thirty-second xdg-open
  // (the margin is wide: a loaded machine is slow to start the command at all).
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(20));
  // It was left running.
  const std::vector<std::string> lines = xdg_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(test::process_alive(std::stoi(lines[2].substr(4))));
}

std::string looks_like_an_option(const std::string& target) {
  return "Vantrel cannot open " + target +
         ": a name that begins with \"-\" would be taken as an option. For a folder or file of that name, write ./" +
         target + " instead.\n";
}

// A target that begins with "-" reaches neither opener: xdg-open would read it as an
// option of its own. Written as ./-name the same file opens. (-h and --help ask for the
// command's usage wherever they stand.)
TEST_F(DesktopOpen, ATargetThatLooksLikeAnOptionIsRefused) {
  test::PrivateBus bus(dir_.path(), test::BusKind::session);
  FakePortal portal(bus, dir_ / "portal.log", /*refuse=*/false);
  fs::create_directories(dir_ / "-v");
  for (const std::string target : {"-v", "-", "--manual", "-a:b", "--new-window"}) {
    auto run = open(target, "0", bus.address());
    EXPECT_EQ(run.status, 1) << target;
    EXPECT_EQ(run.out, "") << target;
    EXPECT_EQ(run.err, looks_like_an_option(target)) << target;
  }
  EXPECT_EQ(portal.calls(), "");
  EXPECT_TRUE(xdg_.lines().empty());

  auto dotted = open("./-v", "0", bus.address());
  EXPECT_EQ(dotted.status, 0) << dotted.err;
  EXPECT_EQ(portal.calls(), "OpenDirectory " + (dir_ / "-v").string() + "\n");
}

// The order outside a container, in this process (this machine itself is one).
class DesktopOpenOutsideAContainer : public DesktopOpen {
 protected:
  void SetUp() override {
    ::unsetenv("CONTAINER_ID");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // From here on this process finds only the fake xdg-open on its PATH.
  void use_fake_xdg_open() {
    ::setenv("PATH", xdg_.bin().c_str(), 1);
    ::setenv("FAKE_XDG_LOG", xdg_.log().c_str(), 1);
  }
  test::TempDir no_markers_;
};

TEST_F(DesktopOpenOutsideAContainer, XdgOpenGoesFirst) {
  EXPECT_FALSE(detail::runs_in_container_under(no_markers_.path()));
  test::PrivateBus bus(dir_.path(), test::BusKind::session);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  FakePortal portal(bus, dir_ / "portal.log", /*refuse=*/true);
  use_fake_xdg_open();

  ::setenv("FAKE_XDG_MODE", "0", 1);
  EXPECT_TRUE(detail::open_path_for_user_under("steam://rungameid/1", no_markers_.path()).has_value());
  EXPECT_EQ(portal.calls(), "");

  ::setenv("FAKE_XDG_MODE", "4", 1);
  EXPECT_EQ(detail::open_path_for_user_under("steam://rungameid/1", no_markers_.path()),
            std::unexpected(std::string("The desktop portal could not open it.")));
  EXPECT_EQ(portal.calls(), "OpenURI steam://rungameid/1\n");

  ::setenv("FAKE_XDG_MODE", "2", 1);
  EXPECT_EQ(detail::open_path_for_user_under("folder", no_markers_.path()),
            std::unexpected(std::string("It does not exist.")));
  EXPECT_EQ(portal.calls(), "OpenURI steam://rungameid/1\n");
}

TEST_F(DesktopOpenOutsideAContainer, XdgOpenNeverSeesATargetThatLooksLikeAnOption) {
  use_fake_xdg_open();
  ::setenv("FAKE_XDG_MODE", "0", 1);
  auto refused = detail::open_path_for_user_under("--help", no_markers_.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error() + "\n", looks_like_an_option("--help"));
  EXPECT_TRUE(xdg_.lines().empty());
}

TEST_F(DesktopOpenOutsideAContainer, TheContainerSigns) {
  EXPECT_FALSE(detail::runs_in_container_under(no_markers_.path()));
  for (const char* marker : {".dockerenv", "run/.containerenv", ".flatpak-info"}) {
    test::TempDir root;
    fs::create_directories((root / marker).parent_path());
    test::write_file(root / marker, "");
    EXPECT_TRUE(detail::runs_in_container_under(root.path())) << marker;
  }
  ::setenv("CONTAINER_ID", "", 1);
  EXPECT_TRUE(detail::runs_in_container_under(no_markers_.path()));
}

}  // namespace
}  // namespace vantrel::game::client
