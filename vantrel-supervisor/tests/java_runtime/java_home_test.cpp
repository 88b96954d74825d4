#include "supervisor/java_runtime/java_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_program(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  test::write_file(path, script);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

std::string banner_script(const std::string& stderr_lines, const std::string& stdout_lines = "") {
  return "#!/bin/sh\n[ \"$1\" = \"-version\" ] || exit 2\nprintf '" + stderr_lines + "' >&2\nprintf '" + stdout_lines +
         "'\n";
}

TEST(JavaVersionProbe, ReadsTheMajorVersionOfWhatTheProgramPrints) {
  test::TempDir dir;
  struct Case {
    std::string script;
    std::optional<std::uint32_t> major;
  };
  const Case cases[] = {
      {banner_script("openjdk version \"17.0.11\" 2024-04-16 LTS\\n"), 17},
      {banner_script("java version \"1.8.0_292\"\\nJava(TM) SE Runtime Environment\\n"), 8},
      {banner_script("", "openjdk version \"21\" 2023-09-19\\n"), 21},
      // Standard error is read before standard output.
      {banner_script("openjdk version \"11.0.2\"\\n", "openjdk version \"21\"\\n"), 11},
      {banner_script("no version here\\n"), std::nullopt},
      {"#!/bin/sh\nprintf 'openjdk version \"\\377\\376 17\"' >&2\n", std::nullopt},
      // The exit status is not looked at.
      {"#!/bin/sh\necho 'openjdk version \"25\" 2025-09-16' >&2\nexit 3\n", 25},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path java = dir / ("java" + std::to_string(n++));
    write_program(java, c.script);
    EXPECT_EQ(java_version_probe(java), c.major) << c.script;
  }
  EXPECT_EQ(java_version_probe(dir / "missing"), std::nullopt);
}

TEST(JavaVersionProbe, ThisComputersJavaIs17) { EXPECT_EQ(java_version_probe("/usr/bin/java"), 17u); }

TEST(JavaVersionProbe, AJavaThatNeverEndsIsKilledAtTheLimit) {
  test::TempDir dir;
  write_program(dir / "java", "#!/bin/sh\necho 'openjdk version \"17\"' >&2\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(java_version_probe(dir / "java", 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(FindJavaHome, LooksOneLevelBelowTheVersionFolderInLayoutOrder) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"zulu17-linux_x64/bin/java"}, "zulu17-linux_x64/bin/java"},
      {{"zulu21-macosx/zulu-21.jdk/Contents/Home/bin/java"}, "zulu21-macosx/zulu-21.jdk/Contents/Home/bin/java"},
      {{"zulu21-macosx/zulu-21.jre/Contents/Home/bin/java", "zulu21-macosx/bin/java"},
       "zulu21-macosx/zulu-21.jre/Contents/Home/bin/java"},
      {{"top/Contents/Home/bin/java"}, "top/Contents/Home/bin/java"},
      // Another version's macOS folder and the version folder itself are not looked at.
      {{"zulu17-macosx/zulu-17.jdk/Contents/Home/bin/java"}, std::nullopt},
      {{"bin/java/not-a-file"}, std::nullopt},
      {{"top/deeper/bin/java"}, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "java-21";
    for (const std::string& file : c.files) write_program(folder / file, "#!/bin/sh\n");
    std::optional<fs::path> found = find_java_home(folder, 21);
    if (c.found) {
      EXPECT_EQ(found, folder / *c.found);
    } else {
      EXPECT_EQ(found, std::nullopt) << c.files.front();
    }
  }
  EXPECT_EQ(find_java_home("/nonexistent/java-21", 21), std::nullopt);
}

TEST(FixJavaModes, MakesTheBinProgramsAndTheSpawnHelperRunnable) {
  test::TempDir dir;
  const fs::path home = dir / "java-17/top";
  for (const char* file : {"bin/java", "bin/keytool", "lib/jspawnhelper", "lib/libjvm.so"}) {
    fs::create_directories((home / file).parent_path());
    test::write_file(home / file, "x");
    fs::permissions(home / file, static_cast<fs::perms>(0600));
  }
  fix_java_modes(home / "bin/java");
  for (const char* file : {"bin/java", "bin/keytool", "lib/jspawnhelper"}) {
    EXPECT_EQ(fs::status(home / file).permissions(), static_cast<fs::perms>(0755)) << file;
  }
  EXPECT_EQ(fs::status(home / "lib/libjvm.so").permissions(), static_cast<fs::perms>(0600));
  fix_java_modes("java");  // no home above it: nothing to do
}

}  // namespace
}  // namespace vantrel::supervisor
