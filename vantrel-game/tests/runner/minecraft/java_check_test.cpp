#include "game/runner/minecraft/java_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using core::descriptor::GameDescriptor;
using core::descriptor::JavaRequirement;
using test::TempDir;

constexpr const char* kRealJava = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

GameDescriptor java_game(std::uint32_t major, const char* name = "Fixture Game") {
  GameDescriptor game;
  game.id = "fixture";
  game.name = name;
  game.requires_.java = JavaRequirement{major};
  return game;
}

// A stand-in Java: a shell script with the given body.
std::string fake_java(const TempDir& dir, const char* name, const std::string& body) {
  fs::path path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

using JavaOutcome = std::expected<std::optional<std::string>, RunnerError>;

JavaOutcome refused(std::string message) {
  return std::unexpected(RunnerError{RunnerErrorCode::requires_unmet, std::move(message)});
}
JavaOutcome passes(const std::string& java) { return JavaOutcome(std::optional<std::string>(java)); }
JavaOutcome no_java() { return JavaOutcome(std::optional<std::string>()); }

TEST(CheckJava, AGameWithoutJavaRunsNothing) {
  GameDescriptor game;
  game.name = "No Java";
  EXPECT_EQ(check_java(game, std::nullopt), no_java());
  EXPECT_EQ(check_java(game, "/nonexistent/java"), no_java()) << "the path is not handed on";
}

TEST(CheckJava, TheRealJavaOfTheRightVersionPasses) {
  if (!fs::exists(kRealJava)) GTEST_SKIP() << "no Java 17 here";
  EXPECT_EQ(check_java(java_game(17), kRealJava), passes(kRealJava));
  EXPECT_EQ(check_java(java_game(21), kRealJava),
            refused("Fixture Game needs Java 21, and the Java this app provided is 17."));
}

TEST(CheckJava, AMissingOrWrongJavaGetsItsMessage) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const std::string folder = (dir / "folder").string();
  const std::string missing = (dir / "missing").string();
  std::string old_java = fake_java(dir, "java8", "echo 'openjdk version \"1.8.0_392\"' >&2");
  std::string silent = fake_java(dir, "silent", "exit 0");
  std::string failing = fake_java(dir, "failing", "echo 'Error: could not open jvm.cfg' >&2; exit 1");

  struct Case {
    std::optional<std::string_view> path;
    std::uint32_t needed;
    const char* name;
    JavaOutcome outcome;
  };
  const Case cases[] = {
      {std::nullopt, 17, "Fixture Game",
       refused("Fixture Game needs Java 17, and this app did not provide one. Update Vantrel Desktop and try again.")},
      {"", 17, "",
       refused("This game needs Java 17, and this app did not provide one. Update Vantrel Desktop and try again.")},
      {"java", 17, "Fixture Game", refused("Fixture Game needs Java 17, and the Java this app provided is not there.")},
      {folder, 17, "Fixture Game", refused("Fixture Game needs Java 17, and the Java this app provided is not there.")},
      {missing, 17, "Fixture Game",
       refused("Fixture Game needs Java 17, and the Java this app provided is not there.")},
      {old_java, 8, "Fixture Game", passes(old_java)},
      {old_java, 17, "Fixture Game", refused("Fixture Game needs Java 17, and the Java this app provided is 8.")},
      {silent, 17, "Fixture Game",
       refused("Fixture Game needs Java 17, and the Java this app provided could not be run.")},
      {failing, 17, "Fixture Game",
       refused("Fixture Game needs Java 17, and the Java this app provided could not be run.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_java(java_game(c.needed, c.name), c.path), c.outcome) << c.path.value_or("(none)");
  }
}

TEST(CheckJava, ReadsStandardErrorBeforeStandardOutput) {
  TempDir dir;
  std::string both = fake_java(dir, "both", "echo 'java version \"11.0.2\"'; echo 'openjdk version \"17.0.9\"' >&2");
  EXPECT_EQ(check_java(java_game(17), both), passes(both));
}

TEST(CheckJava, ChattyOutputDoesNotStallTheProbe) {
  TempDir dir;
  // Far more than a pipe holds, on both streams, before the version line.
  std::string chatty = fake_java(dir, "chatty",
                                 "head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2; "
                                 "echo; echo 'openjdk version \"17\"' >&2");
  EXPECT_EQ(check_java(java_game(17), chatty), passes(chatty));
}

TEST(CheckJava, OnlyTheFirstMiBOfEachStreamIsRead) {
  TempDir dir;
  // The version line after a MiB of chatter on its stream is not looked at; on the other
  // stream it is still found.
  const std::string mib_of_chatter = "head -c 1048576 /dev/zero | tr '\\0' x";
  std::string late = fake_java(dir, "late", "(" + mib_of_chatter + "; echo 'openjdk version \"17\"') >&2");
  std::string other = fake_java(dir, "other", mib_of_chatter + "; echo 'openjdk version \"17\"' >&2");
  EXPECT_EQ(check_java(java_game(17), late),
            refused("Fixture Game needs Java 17, and the Java this app provided could not be run."));
  EXPECT_EQ(check_java(java_game(17), other), passes(other));
}

// This process's peak resident memory, in KiB; reset_peak_resident makes the current
// size the peak, where the kernel allows it.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM";
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A Java that prints without end is killed at the deadline, and what it printed until then
// costs the caller no more than the kept MiB of each stream.
TEST(CheckJava, AJavaThatPrintsWithoutEndKeepsTheCallerSmall) {
  TempDir dir;
  std::string endless =
      fake_java(dir, "endless", "echo 'openjdk version \"17\"' >&2; exec yes 'a Java that never stops talking'");
  reset_peak_resident();
  const std::uint64_t before = peak_resident_kib();
  EXPECT_EQ(check_java(java_game(17), endless),
            refused("Fixture Game needs Java 17, and the Java this app provided could not be run."));
  const std::uint64_t after = peak_resident_kib();
  EXPECT_LT(after - before, 32u * 1024u) << before << " KiB before, " << after << " KiB after";
}

TEST(CheckJava, JavaOptionVariablesDoNotReachTheProbe) {
  TempDir dir;
  std::string probe = fake_java(dir, "probe",
                                "if [ -n \"$JAVA_TOOL_OPTIONS$_JAVA_OPTIONS$JDK_JAVA_OPTIONS\" ]; then "
                                "echo 'Picked up JAVA_TOOL_OPTIONS: -Dx' >&2; echo 'openjdk version \"8\"' >&2; "
                                "else echo 'openjdk version \"17.0.1\"' >&2; fi");
  auto outcome = [&] {
    const test::ScopedEnv tool_options("JAVA_TOOL_OPTIONS", "-Dx");
    const test::ScopedEnv options("_JAVA_OPTIONS", "-Dy");
    const test::ScopedEnv jdk_options("JDK_JAVA_OPTIONS", "-Dz");
    return check_java(java_game(17), probe);
  }();
  EXPECT_EQ(outcome, passes(probe));
}

TEST(CheckJava, AHangingJavaIsKilledAtTheDeadline) {
  TempDir dir;
  fs::path pid_file = dir / "pid";
  std::string hanging = fake_java(dir, "hanging", "echo $$ > '" + pid_file.string() + "'; exec sleep 600");
  EXPECT_EQ(check_java(java_game(17), hanging),
            refused("Fixture Game needs Java 17, and the Java this app provided could not be run."));
  std::string pid = test::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the probe was killed and reaped";
}

}  // namespace
}  // namespace vantrel::game::runner
