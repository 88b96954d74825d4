#include "supervisor/executor/native_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "supervisor/children/command.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using Steps = std::optional<std::vector<std::string>>;

void write_program(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// A stand-in Java that prints `banner` on the given stream, as `java -version`
// does.
std::string java_script(std::string_view banner, bool on_stderr = true) {
  return fmt::format("#!/bin/sh\nprintf '%s\\n' '{}' {}\n", banner, on_stderr ? ">&2" : "");
}

const std::string java25_banner = "openjdk version \"25.0.1\" 2025-10-21";

// The application's resources: a Java stand-in reporting 25, a stand-in tunnel
// proxy and the real restic program.
void make_resources(const fs::path& resources) {
  write_program(resources / "java" / "bin" / "java", java_script(java25_banner));
  write_file(resources / "java" / "release", "JAVA_VERSION=\"25.0.1\"\n");
  write_program(resources / "wireproxy" / "vantrel-desktop-server-proxy", "#!/bin/sh\necho proxy\n");
  fs::create_directories(resources / "restic");
  fs::copy_file("/usr/bin/restic", resources / "restic" / "restic");
}

struct Installed {
  std::expected<void, std::string> result;
  std::vector<std::string> steps;
};

Installed install(const RuntimeLocations& locations) {
  Installed installed;
  installed.result = install_runtime(locations, [&](std::string_view step) { installed.steps.emplace_back(step); });
  return installed;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".incoming-") != std::string::npos || name.find(".stale-") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(RuntimeTools, NamesAndPaths) {
  EXPECT_EQ(runtime_tool_path("/r", RuntimeTool::java), fs::path("/r/runtime/java/bin/java"));
  EXPECT_EQ(runtime_tool_path("/r", RuntimeTool::wireproxy),
            fs::path("/r/runtime/wireproxy/vantrel-desktop-server-proxy"));
  EXPECT_EQ(runtime_tool_path("/r", RuntimeTool::restic), fs::path("/r/runtime/restic/restic"));
  EXPECT_EQ(runtime_tool_label(RuntimeTool::wireproxy), "networking component");
  EXPECT_EQ(runtime_tool_step(RuntimeTool::restic), "extractRestic");
}

TEST(RuntimeTools, MissingWithoutResources) {
  TempDir root;
  RuntimeLocations locations{root.path(), std::nullopt};
  EXPECT_EQ(missing_runtime_tools(locations),
            Steps({"extractJava", "extractWireproxy", "extractRestic", "verifyJava"}));
  write_program(runtime_tool_path(root.path(), RuntimeTool::java), "");
  EXPECT_EQ(missing_runtime_tools(locations), Steps({"extractWireproxy", "extractRestic"}));
  write_program(runtime_tool_path(root.path(), RuntimeTool::wireproxy), "");
  write_program(runtime_tool_path(root.path(), RuntimeTool::restic), "");
  EXPECT_EQ(missing_runtime_tools(locations), std::nullopt);
  fs::remove(runtime_tool_path(root.path(), RuntimeTool::java));
  EXPECT_EQ(missing_runtime_tools(locations), Steps({"extractJava", "verifyJava"}));
}

TEST(RuntimeTools, InstallsFromResourcesAndKeepsThemEqual) {
  TempDir root, resources;
  make_resources(resources.path());
  RuntimeLocations locations{root.path(), resources.path()};
  EXPECT_EQ(missing_runtime_tools(locations),
            Steps({"extractJava", "extractWireproxy", "extractRestic", "verifyJava"}));

  auto installed = install(locations);
  ASSERT_TRUE(installed.result.has_value()) << installed.result.error();
  EXPECT_EQ(installed.steps,
            (std::vector<std::string>{"extractJava", "extractWireproxy", "extractRestic", "verifyJava"}));
  EXPECT_EQ(missing_runtime_tools(locations), std::nullopt);
  EXPECT_EQ(read_file(root / "runtime/java/release"), "JAVA_VERSION=\"25.0.1\"\n");
  for (RuntimeTool tool : runtime_tools) {
    EXPECT_EQ(fs::status(runtime_tool_path(root.path(), tool)).permissions() & fs::perms::all, fs::perms(0755));
  }
  // The copied restic is the real program, whole.
  ChildCommand restic;
  restic.program = runtime_tool_path(root.path(), RuntimeTool::restic).string();
  restic.args = {"version"};
  auto ran = capture_output(std::move(restic));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->stdout_text.starts_with("restic ")) << ran->stdout_text;

  // Files only in the installed folder do not count.
  write_file(root / "runtime/java/extra.txt", "mine");
  EXPECT_EQ(missing_runtime_tools(locations), std::nullopt);

  // One changed byte in restic.
  const fs::path installed_restic = runtime_tool_path(root.path(), RuntimeTool::restic);
  std::string bytes = read_file(installed_restic);
  bytes[bytes.size() / 2] ^= 0x01;
  // Written beside it and renamed over it: the restic that has just run may keep its program
  // busy to writers for a moment after it was collected.
  write_file(installed_restic.string() + ".changed", bytes);
  fs::rename(installed_restic.string() + ".changed", installed_restic);
  fs::permissions(installed_restic, fs::perms(0755));
  EXPECT_EQ(missing_runtime_tools(locations), Steps({"extractRestic"}));

  // Leftovers of an earlier, interrupted install go on the next one.
  write_file(root / "runtime/restic/restic.incoming-1700000000000", "half");
  write_file(root / "runtime/restic/restic.stale-1700000000000", "old");
  write_file(root / "runtime/restic/notes.incoming-x", "named so");
  installed = install(locations);
  ASSERT_TRUE(installed.result.has_value()) << installed.result.error();
  EXPECT_EQ(missing_runtime_tools(locations), std::nullopt);
  EXPECT_TRUE(leftovers(root.path()).empty());
  EXPECT_TRUE(fs::exists(root / "runtime/java/extra.txt")) << "other files are left alone";
}

TEST(RuntimeTools, InstallFailures) {
  {
    TempDir root;
    EXPECT_EQ(install({root.path(), std::nullopt}).result.error(), "No app resources to install the runtime from.");
  }
  {
    TempDir root, resources;
    make_resources(resources.path());
    fs::remove_all(resources / "wireproxy");
    write_file(resources / "wireproxy", "a file, not a folder");
    auto installed = install({root.path(), resources.path()});
    EXPECT_EQ(installed.result.error(),
              "Vantrel Desktop's bundled networking component is missing from "
              "the app's resources. This usually means "
              "antivirus quarantined it, or a previous app update was "
              "interrupted. Please reinstall Vantrel Desktop.");
    EXPECT_EQ(installed.steps, (std::vector<std::string>{"extractJava", "extractWireproxy"}));
  }
  {
    TempDir root, resources;
    make_resources(resources.path());
    fs::rename(resources / "wireproxy/vantrel-desktop-server-proxy", resources / "wireproxy/other-name");
    EXPECT_EQ(install({root.path(), resources.path()}).result.error(),
              "vantrel-desktop-server-proxy not found after extraction: " +
                  (root / "runtime/wireproxy/vantrel-desktop-server-proxy").string());
  }
  {
    // A folder where the program should go cannot be replaced by renaming.
    TempDir root, resources;
    make_resources(resources.path());
    fs::create_directories(root / "runtime/restic/restic/inside");
    EXPECT_EQ(install({root.path(), resources.path()}).result.error(), "Could not copy restic: Is a directory");
    EXPECT_TRUE(leftovers(root.path()).empty()) << "the staging copy is removed";
    EXPECT_TRUE(fs::exists(runtime_tool_path(root.path(), RuntimeTool::java))) << "earlier tools stay installed";
  }
}

TEST(RuntimeTools, TreesMatch) {
  TempDir source, target;
  write_file(source / "a", "alpha");
  fs::create_directories(source / "sub");
  write_file(source / "sub/b", "beta");
  EXPECT_FALSE(trees_match(source.path(), target.path()));
  ASSERT_TRUE(install_tree_atomically(source.path(), target.path()).has_value());
  EXPECT_TRUE(trees_match(source.path(), target.path()));
  write_file(target / "sub/b", "betA");
  EXPECT_FALSE(trees_match(source.path(), target.path())) << "same size, one byte differs";
  write_file(target / "sub/b", "beta!");
  EXPECT_FALSE(trees_match(source.path(), target.path())) << "sizes differ";
  EXPECT_FALSE(trees_match(source / "nothing", target.path()));
  EXPECT_TRUE(files_match(source / "a", target / "a"));
  EXPECT_FALSE(files_match(source / "a", target / "missing"));
}

TEST(VerifyJava, ReadsTheMajorVersion) {
  struct Case {
    const char* name;
    std::string script;
    std::expected<std::string, std::string> result;
  };
  const std::vector<Case> cases = {
      {"25.0.1 on standard error only", java_script(java25_banner), java25_banner},
      {"a first release prints 25 with no dot", java_script("openjdk version \"25\" 2025-09-16", false),
       "openjdk version \"25\" 2025-09-16"},
      {"the first line after trimming",
       "#!/bin/sh\nprintf '\\n  java version \"25.0.2\" 2026-01-20 "
       "LTS\\r\\nJava(TM) SE Runtime\\n'\n",
       "java version \"25.0.2\" 2026-01-20 LTS"},
      {"another version", java_script("openjdk version \"21.0.2\" 2024-01-16"),
       std::unexpected("Expected Java 25 but got: openjdk version \"21.0.2\" 2024-01-16")},
      {"25 only in the build number", java_script("openjdk version \"21.0.25\" 2024-01-16"),
       std::unexpected("Expected Java 25 but got: openjdk version \"21.0.25\" 2024-01-16")},
      {"the real Java 17 of this machine", "#!/bin/sh\nexec /usr/bin/java \"$@\"\n", std::unexpected(std::string())},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_program(runtime_tool_path(root.path(), RuntimeTool::java), c.script);
    auto verified = verify_java_runtime(root.path());
    if (c.result.has_value() || !c.result.error().empty()) {
      EXPECT_EQ(verified, c.result) << c.name;
    } else {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_TRUE(verified.error().starts_with("Expected Java 25 but got: openjdk version \"17.")) << verified.error();
    }
  }
}

TEST(VerifyJava, MissingOrNotRunnable) {
  TempDir root;
  const fs::path java = runtime_tool_path(root.path(), RuntimeTool::java);
  EXPECT_EQ(verify_java_runtime(root.path()).error(), "bin/java not found at expected path: " + java.string());
  fs::create_directories(java);
  EXPECT_EQ(verify_java_runtime(root.path()).error(), "Could not run " + java.string() + ": Permission denied");
}

}  // namespace
}  // namespace vantrel::supervisor
