#include "game/runner/job/translation_shim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "support/child_lines.hpp"
#include "support/nobody_user.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using test::drop_to_nobody;
using test::kNobody;
using test::TempDir;

const char* const kTranslatedCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: VirtualApple @ 2.50GHz processor\nflags\t\t: fpu\n\n";
const char* const kNativeCpuinfo = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\n\n";

std::string library_bytes() {
  auto library = embedded_shim_library();
  return std::string(reinterpret_cast<const char*>(library.data()), library.size());
}

std::string installed_name() { return shim_file_name(embedded_shim_library()); }

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

bool running_as_root() { return ::geteuid() == 0; }

// The user the installer runs as: nobody when the tests run as root, else the test's own.
uid_t installer_uid() { return running_as_root() ? kNobody : ::geteuid(); }

// A folder the installer's user owns and can write.
void hand_to_installer(const fs::path& folder) {
  if (running_as_root()) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
}

struct InstallRun {
  std::string cpuinfo = kTranslatedCpuinfo;
  std::optional<std::string> tmpdir{};  // nullopt: TMPDIR unset
  std::optional<std::string> preload{};
  bool privileged = false;  // keep the test's own user, root included
};

// The installer program's one line of outcome.
std::string run_installer(const TempDir& scratch, const InstallRun& run) {
  fs::path cpuinfo = scratch / "cpuinfo";
  test::write_file(cpuinfo, run.cpuinfo);
  ::chmod(cpuinfo.c_str(), 0644);
  ::chmod(scratch.path().c_str(), 0755);

  supervisor::ChildCommand command;
  command.program = test::test_program("shim_installer");
  command.args = {cpuinfo.string()};
  if (run.preload) command.args.push_back(*run.preload);
  command.env_changes["TMPDIR"] = run.tmpdir;
  if (!run.privileged && running_as_root()) command.pre_exec_hooks.push_back({&drop_to_nobody, 0});
  auto output = supervisor::capture_output(std::move(command));
  if (!output) return "could not run the installer: " + supervisor::os_error_text(output.error());
  if (!output->stderr_text.empty()) ADD_FAILURE() << output->stderr_text;
  std::string line = output->stdout_text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(TranslationLayer, IsNamedOnAModelNameLine) {
  struct Case {
    const char* cpuinfo;
    bool translated;
  };
  const Case cases[] = {
      {kTranslatedCpuinfo, true},
      {"model name\t: VirtualApple @ 2.50GHz\r\nflags : fpu\r\n", true},
      {"model name: VirtualApple", true},
      {kNativeCpuinfo, false},
      {"vendor_id\t: VirtualApple\n", false},
      {" model name\t: VirtualApple\n", false},
      {"model name\t: Apple\nVirtualApple\n", false},
      {"Model Name\t: VirtualApple\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::cpuinfo_names_translation_layer(c.cpuinfo), c.translated) << c.cpuinfo;
  }
}

TEST(TranslationLayer, AnUnreadableOrUndecodableCpuinfoMeansNo) {
  TempDir dir;
  EXPECT_FALSE(detail::under_translation_layer_from((dir / "missing").string()));
  test::write_file(dir / "latin1", "model name\t: VirtualApple \xE9\n");
  EXPECT_FALSE(detail::under_translation_layer_from((dir / "latin1").string()));
  test::write_file(dir / "apple", kTranslatedCpuinfo);
  EXPECT_TRUE(detail::under_translation_layer_from((dir / "apple").string()));
}

// A runner asks once at dispatch and again when it installs the shim: the second asker
// gets the first reading, while a reading that failed is made again.
TEST(TranslationLayer, IsReadOnceAndAFailedReadingIsNotKept) {
  TempDir dir;
  const fs::path cpuinfo = dir / "cpuinfo";
  detail::TranslationLayerAnswer answer(cpuinfo.string());
  EXPECT_FALSE(answer.get());
  test::write_file(cpuinfo, kTranslatedCpuinfo);
  EXPECT_TRUE(answer.get());
  test::write_file(cpuinfo, kNativeCpuinfo);
  EXPECT_TRUE(answer.get());
  fs::remove(cpuinfo);
  EXPECT_TRUE(answer.get());
  test::write_file(cpuinfo, "model name\t: VirtualApple \xE9\n");
  detail::TranslationLayerAnswer undecodable(cpuinfo.string());
  EXPECT_FALSE(undecodable.get());
  test::write_file(cpuinfo, kTranslatedCpuinfo);
  EXPECT_FALSE(undecodable.get());

  // The process's own answer is that of /proc/cpuinfo, whichever thread asks first.
  const bool fresh = detail::under_translation_layer_from("/proc/cpuinfo");
  std::optional<bool> other_thread;
  std::thread([&] { other_thread = under_translation_layer(); }).join();
  EXPECT_EQ(other_thread, fresh);
  EXPECT_EQ(under_translation_layer(), fresh);
}

TEST(TranslationShim, FileNameCarriesTheFingerprintAndLength) {
  auto bytes = [](std::string_view text) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  EXPECT_EQ(fnv1a_64(bytes("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64(bytes("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64(bytes("foobar")), 0x85944171f73967e8ULL);
  EXPECT_EQ(shim_file_name(bytes("a")), "vantrel-tavishim-af63dc4c8601ec8c-1.so");
  EXPECT_EQ(shim_file_name(bytes("\x01")), "vantrel-tavishim-af63bc4c8601b62c-1.so");
}

TEST(TranslationShim, CarriesTheBuiltLibraryUnchanged) {
  auto built = supervisor::read_whole_file(VANTREL_SHIM_LIBRARY);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(library_bytes(), *built);
  EXPECT_GT(built->size(), 1000u);
}

TEST(TranslationShim, OutsideTheLayerNothingIsWrittenOrSet) {
  TempDir scratch;
  TempDir folder;
  hand_to_installer(folder.path());
  EXPECT_EQ(run_installer(scratch, {.cpuinfo = kNativeCpuinfo, .tmpdir = folder.path().string()}),
            "ok LD_PRELOAD unset");
  EXPECT_EQ(run_installer(scratch,
                          {.cpuinfo = kNativeCpuinfo, .tmpdir = folder.path().string(), .preload = "/opt/game/own.so"}),
            "ok LD_PRELOAD=/opt/game/own.so");
  EXPECT_TRUE(folder_entries(folder.path()).empty());
}

TEST(TranslationShim, TheAdministratorIsRefusedBeforeAnythingIsWritten) {
  if (!running_as_root()) GTEST_SKIP() << "needs the administrator";
  TempDir scratch;
  TempDir folder;
  EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string(), .privileged = true}),
            "error spawn_failed Game servers do not run as an administrator. Update Vantrel Desktop and try again.");
  EXPECT_TRUE(folder_entries(folder.path()).empty());
}

TEST(TranslationShim, IsWrittenOnceAsThePrivateFileOfTheUserAndThenReused) {
  TempDir scratch;
  TempDir folder;
  hand_to_installer(folder.path());
  fs::path installed = folder / installed_name();

  EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string()}), "ok LD_PRELOAD=" + installed.string());
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{installed_name()}) << "no temporary file is left";
  struct stat first = status_of(installed);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  EXPECT_EQ(first.st_uid, installer_uid());
  EXPECT_EQ(test::read_file(installed), library_bytes());

  // An old modification time makes a rewrite visible even within one clock tick.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, installed.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string(), .preload = "/opt/game/own.so"}),
            "ok LD_PRELOAD=" + installed.string() + ":/opt/game/own.so");
  struct stat second = status_of(installed);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, 1000000000);
}

TEST(TranslationShim, ADamagedOrForeignFileOrALinkIsReplacedNeverUsed) {
  TempDir scratch;
  TempDir folder;
  hand_to_installer(folder.path());
  fs::path installed = folder / installed_name();
  std::string expected = "ok LD_PRELOAD=" + installed.string();

  // Same length, one byte off.
  std::string damaged = library_bytes();
  damaged[damaged.size() / 2] ^= 0x01;
  test::write_file(installed, damaged);
  hand_to_installer(installed);
  EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string()}), expected);
  EXPECT_EQ(test::read_file(installed), library_bytes());

  // A link to an intact copy is not followed; the link itself is replaced.
  fs::path elsewhere = scratch / "copy.so";
  test::write_file(elsewhere, library_bytes());
  fs::remove(installed);
  fs::create_symlink(elsewhere, installed);
  EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string()}), expected);
  EXPECT_FALSE(fs::is_symlink(installed));
  EXPECT_EQ(test::read_file(installed), library_bytes());
  EXPECT_EQ(test::read_file(elsewhere), library_bytes());

  // An intact copy that belongs to another user.
  if (running_as_root()) {
    fs::remove(installed);
    test::write_file(installed, library_bytes());
    ASSERT_EQ(status_of(installed).st_uid, 0u);
    EXPECT_EQ(run_installer(scratch, {.tmpdir = folder.path().string()}), expected);
    EXPECT_EQ(status_of(installed).st_uid, kNobody);
  }
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{installed_name()});
}

TEST(TranslationShim, AFolderThatCannotTakeTheFileRefusesTheStart) {
  const std::string refused =
      "error spawn_failed This container's temporary folder cannot be written. Restart Vantrel Desktop and try again.";
  TempDir scratch;

  TempDir read_only;
  hand_to_installer(read_only.path());
  ASSERT_EQ(::chmod(read_only.path().c_str(), 0555), 0);
  EXPECT_EQ(run_installer(scratch, {.tmpdir = read_only.path().string(), .preload = "/opt/game/own.so"}), refused);
  EXPECT_TRUE(folder_entries(read_only.path()).empty());

  EXPECT_EQ(run_installer(scratch, {.tmpdir = (scratch / "missing").string()}), refused);

  if (running_as_root()) {
    // A sticky shared folder protects another user's file of the same name from the rename.
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    test::write_file(shared / installed_name(), "someone else's");
    EXPECT_EQ(run_installer(scratch, {.tmpdir = shared.path().string()}), refused);
    EXPECT_EQ(folder_entries(shared.path()), std::vector<std::string>{installed_name()}) << "temporary file removed";
    EXPECT_EQ(test::read_file(shared / installed_name()), "someone else's");
  }
}

TEST(TranslationShim, WithoutTmpdirGoesToTmp) {
  fs::path installed = fs::path("/tmp") / installed_name();
  bool was_there = fs::exists(fs::symlink_status(installed));
  TempDir scratch;
  std::string outcome = run_installer(scratch, {.tmpdir = std::nullopt});
  if (was_there && status_of(installed).st_uid != installer_uid()) {
    GTEST_SKIP() << "another user's copy is in /tmp";
  }
  EXPECT_EQ(outcome, "ok LD_PRELOAD=" + installed.string());
  EXPECT_EQ(test::read_file(installed), library_bytes());
  if (!was_there) fs::remove(installed);
}

TEST(TranslationShim, AGameServerStartsWithTheShimLoaded) {
  TempDir scratch;
  TempDir folder;
  hand_to_installer(folder.path());
  fs::path installed = folder / installed_name();
  std::string outcome = run_installer(scratch, {.tmpdir = folder.path().string(), .preload = ""});
  ASSERT_EQ(outcome, "ok LD_PRELOAD=" + installed.string());
  std::string preload = outcome.substr(std::string("ok LD_PRELOAD=").size());

  supervisor::ChildCommand command;
  command.program = test::test_program("fixture_game_server");
  command.args = {"--print-env", "LD_PRELOAD", "--ready-line", "ready"};
  command.env_changes["LD_PRELOAD"] = preload;
  // The fixture is built with the sanitizers, whose runtime insists on loading first.
  command.env_changes["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  ASSERT_TRUE(child.has_value()) << supervisor::os_error_text(child.error());

  test::LineReader out(child->stdout_pipe.get());
  EXPECT_EQ(out.next(), "env LD_PRELOAD=" + installed.string());
  EXPECT_EQ(out.until_prefix("ready"), "ready");
  auto maps = supervisor::read_whole_file("/proc/" + std::to_string(child->handle->pid()) + "/maps");
  ASSERT_TRUE(maps.has_value());
  EXPECT_NE(maps->find(installed.string()), std::string::npos) << "the shim is mapped into the game server";

  std::string stop = "stop\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  auto status = child->handle->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace vantrel::game::runner
