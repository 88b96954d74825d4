#include "game/cli/device_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "support/child_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::run_game_program;
using test::TempDir;

// Every line of standard output as JSON; a line that is not JSON fails the test.
std::vector<Value> output_objects(const std::string& out) {
  std::vector<Value> objects;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t feed = out.find('\n', at);
    if (feed == std::string::npos) {
      ADD_FAILURE() << "output does not end with a line feed: " << out;
      break;
    }
    auto value = core::json::parse_value(out.substr(at, feed - at));
    if (!value) {
      ADD_FAILURE() << "not JSON: " << out.substr(at, feed - at);
    } else {
      objects.push_back(std::move(*value));
    }
    at = feed + 1;
  }
  return objects;
}

// The JDK folder under /usr/lib/jvm whose release file names this major version.
std::optional<fs::path> installed_jdk(int major) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib/jvm", error)) {
    std::ifstream release(entry.path() / "release");
    std::string line;
    while (std::getline(release, line)) {
      if (line.starts_with("JAVA_VERSION=\"" + std::to_string(major) + ".") ||
          line == "JAVA_VERSION=\"" + std::to_string(major) + "\"") {
        if (fs::exists(entry.path() / "bin/java")) return entry.path();
      }
    }
  }
  return std::nullopt;
}

// Mirrors a JDK folder with real folders and links to its files (the install copies what
// the links point to). Sources and symbol tables are left out: no runtime reads them.
void mirror_jdk(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name == "src.zip" || name == "ct.sym") continue;
    std::error_code error;
    const auto status = fs::status(entry.path(), error);
    if (error) continue;  // a link to nothing
    if (fs::is_directory(status)) {
      mirror_jdk(entry.path(), to / name);
    } else if (fs::is_regular_file(status)) {
      fs::create_symlink(fs::canonical(entry.path()), to / name);
    }
  }
}

// The application's resources made from this computer's programs: a JDK, the stand-in
// tunnel program and the real restic.
fs::path make_resources(const fs::path& folder, const std::optional<fs::path>& jdk) {
  const fs::path resources = folder / "resources";
  if (jdk) mirror_jdk(*jdk, resources / "java");
  fs::create_directories(resources / "wireproxy");
  fs::copy_file(test::test_program("fake_tunnel"), resources / "wireproxy/vantrel-desktop-server-proxy");
  fs::create_directories(resources / "restic");
  fs::create_symlink("/usr/bin/restic", resources / "restic/restic");
  return resources;
}

// What `java -version` of that JDK says on its first line.
std::string java_version_line(const fs::path& jdk) {
  auto run = test::run_program((jdk / "bin/java").string(), {"-version"});
  return run.err.substr(0, run.err.find('\n'));
}

std::vector<std::string> step_lines(const std::vector<Value>& objects) {
  std::vector<std::string> steps;
  for (const Value& object : objects) {
    if (object.contains("step") && object.size() == 1) steps.push_back(object["step"].get<std::string>());
  }
  return steps;
}

TEST(DeviceCommand, ArgumentsAndRequiredOptionsHaveTheirMessages) {
  TempDir dir;
  const std::string root = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"device"}, "device needs health, probe, install, storage or move.\n"},
      {{"device", "health", "--root"}, "--root needs a value.\n"},
      {{"device", "health", "--step", "a", "--bogus", "x"}, "device does not take \"--bogus\".\n"},
      {{"device", "move", "--from", root}, "device move needs --from and --to.\n"},
      {{"device", "move", "--to", root}, "device move needs --from and --to.\n"},
      {{"device", "probe"}, "--root is required.\n"},
      {{"device", "install", "--resources", root}, "--root is required.\n"},
      {{"device", "fly"}, "--root is required.\n"},
      {{"device", "fly", "--root", root}, "device does not know \"fly\".\n"},
      {{"device", "Fly\t", "--root", root}, "device does not know \"Fly\\t\".\n"},
      {{"device", "install", "--root", root, "--step", "extractJava"}, "device install needs --resources.\n"},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << c.err;
  }
}

TEST(DeviceCommand, HealthNamesEachProblemAndWhetherAnInstallRepairsIt) {
  TempDir dir;
  const fs::path root = dir / "install";
  const fs::path resources = make_resources(dir.path(), std::nullopt);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  fs::create_directories(root / "runtime/java/bin");
  test::write_executable(root / "runtime/java/bin/java", "#!/bin/sh\n");
  const std::vector<Case> with_java_only = {
      {"no root", {"device", "health"}, R"({"healthy":false,"problems":["installPathUnset"],"repairable":false})"},
      {"root missing",
       {"device", "health", "--root", (dir / "nowhere").string()},
       R"({"healthy":false,"problems":["installPathMissing"],"repairable":false})"},
      {"only java",
       {"device", "health", "--root", root.string()},
       R"({"healthy":false,"problems":["wireproxyMissing","resticMissing"],"repairable":true})"},
      {"empty root",
       {"device", "health", "--root", dir.path().string()},
       R"({"healthy":false,"problems":["javaMissing","wireproxyMissing","resticMissing"],"repairable":true})"},
  };
  for (const auto& c : with_java_only) {
    auto run = run_game_program(c.args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out + "\n") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }

  // The other two tools, installed one step at a time: no Java check comes with them.
  auto install = run_game_program({"device", "install", "--root", root.string(), "--resources", resources.string(),
                                   "--step", "extractWireproxy", "--step", "extractRestic"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out,
            "{\"step\":\"extractWireproxy\"}\n{\"step\":\"extractRestic\"}\n"
            "{\"done\":true,\"javaVersion\":null}\n")
      << "the stand-in Java prints no version";
  auto healthy = run_game_program({"device", "health", "--root", root.string()});
  EXPECT_EQ(healthy.out, "{\"healthy\":true,\"problems\":[],\"repairable\":true}\n");
  auto restic = test::run_program((root / "runtime/restic/restic").string(), {"version"});
  EXPECT_EQ(restic.status, 0) << "the installed restic runs";
  EXPECT_TRUE(restic.out.starts_with("restic ")) << restic.out;
}

TEST(DeviceCommand, InstallFailuresEndWithOneFailureObject) {
  TempDir dir;
  const fs::path root = dir / "install";
  fs::create_directories(root);
  const fs::path resources = make_resources(dir.path(), std::nullopt);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> steps;
    std::string error;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"no resources", {}, {}, "No app resources to install the runtime from.", ""},
      {"unknown step after a good one",
       {"--resources", resources.string(), "--step", "extractRestic", "--step", "fly", "--step", "extractWireproxy"},
       {"extractRestic", "fly"},
       "device install has no step \"fly\".",
       "fly"},
      {"step names are exact",
       {"--resources", resources.string(), "--step", "extractjava"},
       {"extractjava"},
       "device install has no step \"extractjava\".",
       "extractjava"},
      {"java missing from the resources",
       {"--resources", resources.string()},
       {"extractJava"},
       "Vantrel Desktop's bundled Java runtime is missing from the app's resources. This usually means antivirus "
       "quarantined it, or a previous app update was interrupted. Please reinstall Vantrel Desktop.",
       "extractJava"},
      {"no java to verify",
       {"--resources", resources.string(), "--step", "verifyJava"},
       {"verifyJava"},
       "bin/java not found at expected path: " + (root / "runtime/java/bin/java").string(),
       "verifyJava"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"device", "install", "--root", root.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_game_program(args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    auto objects = output_objects(run.out);
    ASSERT_FALSE(objects.empty()) << c.name;
    EXPECT_EQ(step_lines(objects), c.steps) << c.name;
    EXPECT_EQ(objects.back(), (Value{{"done", false}, {"error", c.error}, {"step", c.step}})) << c.name;
    EXPECT_EQ(objects.size(), c.steps.size() + 1) << c.name;
  }
  EXPECT_TRUE(fs::exists(root / "runtime/restic/restic")) << "the step before the unknown one ran";
  EXPECT_FALSE(fs::exists(root / "runtime/wireproxy")) << "nothing ran after the unknown step";
}

TEST(DeviceCommand, InstallsTheRuntimeFromTheResourcesAndReportsTheRealJava) {
  const auto jdk = installed_jdk(25);
  if (!jdk) GTEST_SKIP() << "no Java 25 development kit under /usr/lib/jvm";
  TempDir dir;
  const fs::path root = dir / "install";
  fs::create_directories(root);
  const fs::path resources = make_resources(dir.path(), jdk);

  auto probe = run_game_program({"device", "probe", "--root", root.string(), "--resources", resources.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out,
            "{\"ready\":false,\"steps\":[\"extractJava\",\"extractWireproxy\",\"extractRestic\",\"verifyJava\"]}\n");

  auto install = run_game_program({"device", "install", "--root", root.string(), "--resources", resources.string()});
  ASSERT_EQ(install.status, 0) << install.err << install.out;
  EXPECT_EQ(install.err, "");
  const auto objects = output_objects(install.out);
  ASSERT_EQ(objects.size(), 5u) << install.out;
  EXPECT_EQ(step_lines(objects),
            (std::vector<std::string>{"extractJava", "extractWireproxy", "extractRestic", "verifyJava"}));
  const std::string version = java_version_line(*jdk);
  EXPECT_TRUE(version.find("\"25") != std::string::npos) << version;
  EXPECT_EQ(objects.back(), (Value{{"done", true}, {"javaVersion", version}}));
  EXPECT_TRUE(install.out.ends_with("{\"done\":true,\"javaVersion\":" + Value(version).dump() + "}\n"));

  auto health = run_game_program({"device", "health", "--root", root.string()});
  EXPECT_EQ(health.out, "{\"healthy\":true,\"problems\":[],\"repairable\":true}\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"device", "probe", "--root", root.string(), "--resources", resources.string()},
           {"device", "probe", "--root", root.string()}}) {
    auto ready = run_game_program(args);
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_EQ(ready.out, "{\"ready\":true,\"steps\":[]}\n") << args.size();
  }

  // A tool that differs from the app's copy needs its step again; Java does not.
  fs::remove(resources / "restic/restic");
  test::write_executable(resources / "restic/restic", "#!/bin/sh\necho newer restic\n");
  auto outdated = run_game_program({"device", "probe", "--root", root.string(), "--resources", resources.string()});
  EXPECT_EQ(outdated.out, "{\"ready\":false,\"steps\":[\"extractRestic\"]}\n");
}

TEST(DeviceCommand, InstallOfAnotherJavaFailsAtItsCheckWithTheToolsInPlace) {
  const auto jdk = installed_jdk(17);
  if (!jdk) GTEST_SKIP() << "no Java 17 development kit under /usr/lib/jvm";
  TempDir dir;
  const fs::path root = dir / "install";
  fs::create_directories(root);
  const fs::path resources = make_resources(dir.path(), jdk);

  auto install = run_game_program({"device", "install", "--root", root.string(), "--resources", resources.string()});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, "");
  const auto objects = output_objects(install.out);
  ASSERT_EQ(objects.size(), 5u) << install.out;
  EXPECT_EQ(step_lines(objects),
            (std::vector<std::string>{"extractJava", "extractWireproxy", "extractRestic", "verifyJava"}));
  const std::string version = java_version_line(*jdk);
  EXPECT_EQ(objects.back(),
            (Value{{"done", false}, {"error", "Expected Java 25 but got: " + version}, {"step", "verifyJava"}}));

  auto health = run_game_program({"device", "health", "--root", root.string()});
  EXPECT_EQ(health.out, "{\"healthy\":true,\"problems\":[],\"repairable\":true}\n")
      << "every tool is in place; only its version is wrong";
  auto java = test::run_program((root / "runtime/java/bin/java").string(), {"-version"});
  EXPECT_EQ(java.status, 0) << "the installed copy runs: " << java.err;
}

}  // namespace
}  // namespace vantrel::game::cli
