// The program's own key: made once, owner-only, in the user's state folder; the same key
// for every process of the user, however many make it at once; and a key file that anyone
// else could have written is refused and left as it is, never trusted or made anew.
#include "supervisor/records/key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/file_mode.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

std::string key_text(const RecordKey& key) {
  std::string text;
  for (const unsigned char byte : key) text += fmt::format("{:02x}", byte);
  return text;
}

TEST(RecordKey, IsMadeOnceOwnerOnlyAndKeptFromThenOn) {
  test::TempDir dir;
  test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  const fs::path key_file = dir / "state" / "vantrel" / std::string(record_key_name);

  // Asked only to read, nothing is made.
  const auto none = record_key(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RecordKeyError::Kind::missing);
  EXPECT_FALSE(fs::exists(dir / "state"));

  const auto made = record_key(true);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(test::link_mode_of(dir / "state" / "vantrel"), 0700u);
  EXPECT_EQ(test::link_mode_of(key_file), 0600u);
  EXPECT_EQ(test::read_file(key_file), key_text(*made) + "\n");
  // Nothing else is left in the folder.
  EXPECT_EQ(test::tree_snapshot(dir / "state" / "vantrel").size(), 1u);

  for (const bool make : {true, false}) {
    const auto again = record_key(make);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, *made);
  }
  EXPECT_NE(*made, RecordKey{});
}

// Processes of the user that find no key at the same moment each make one; one of them is
// kept, and every process goes on with that one.
TEST(RecordKey, ProcessesThatMakeItAtOnceAgreeOnOne) {
  test::TempDir dir;
  test::ScopedEnv state("XDG_STATE_HOME", dir.path().string());
  auto start = make_pipe();
  ASSERT_TRUE(start);
  struct Maker {
    pid_t pid;
    unique_fd answer;
  };
  std::vector<Maker> makers;
  for (int i = 0; i < 4; ++i) {
    auto answer = make_pipe();
    ASSERT_TRUE(answer);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      start->write_end.reset();
      char go = 0;
      (void)::read(start->read_end.get(), &go, 1);  // returns once the test closes its end
      const auto key = record_key(true);
      const std::string text = key ? key_text(*key) : "failed: " + key.error().text;
      (void)!::write(answer->write_end.get(), text.data(), text.size());
      ::_exit(0);
    }
    answer->write_end.reset();
    makers.push_back({pid, std::move(answer->read_end)});
  }
  start->write_end.reset();
  std::vector<std::string> keys;
  for (auto& maker : makers) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(maker.answer.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(maker.pid, &status, 0), maker.pid);
    keys.push_back(text);
  }
  const std::string kept = test::read_file(dir / "vantrel" / std::string(record_key_name));
  for (const auto& key : keys) EXPECT_EQ(key + "\n", kept);
  // No temporary of a maker is left beside it.
  EXPECT_EQ(test::tree_snapshot(dir / "vantrel").size(), 1u);
}

// This user's name, as a chown takes it.
std::string own_user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

// A key file refused only for its mode or owner says how to make it trusted again, and the
// command it gives does: the key that was there is the one taken.
TEST(RecordKey, AKeyFileAnyoneElseCouldHaveWrittenIsRefusedAndLeftAsItIs) {
  const std::string a_key = std::string(64, 'a') + "\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
    std::string said;    // "{}" the key file's path, "[]" its folder's
    std::string repair;  // the same; empty where nothing but removing it helps
    std::string state_name = "state";
  };
  std::vector<Case> cases = {
      {"a link to a key elsewhere",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_symlink(outside, folder / std::string(record_key_name));
       },
       "{} is a symbolic link", ""},
      {"a named pipe",
       [](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::mkfifo((folder / std::string(record_key_name)).c_str(), 0600), 0);
       },
       "{} is a named pipe", ""},
      {"a folder",
       [](const fs::path& folder, const fs::path&) { fs::create_directory(folder / std::string(record_key_name)); },
       "{} is a folder", ""},
      {"a file others may read",
       [&](const fs::path& folder, const fs::path&) {
         test::write_file(folder / std::string(record_key_name), a_key);
         ::chmod((folder / std::string(record_key_name)).c_str(), 0640);
       },
       "{} can be read or changed by other users", "let only you read and change it with chmod 600 {}"},
      {"a file others may read, in a folder whose name a shell would split",
       [&](const fs::path& folder, const fs::path&) {
         test::write_file(folder / std::string(record_key_name), a_key);
         ::chmod((folder / std::string(record_key_name)).c_str(), 0604);
       },
       "{} can be read or changed by other users", "let only you read and change it with chmod 600 '{}'",
       "it's my state"},
      {"a file that holds no key",
       [](const fs::path& folder, const fs::path&) {
         test::write_file(folder / std::string(record_key_name), "not a key\n");
         ::chmod((folder / std::string(record_key_name)).c_str(), 0600);
       },
       "{} does not hold a key as Vantrel makes one", ""},
      {"a folder others may change",
       [&](const fs::path& folder, const fs::path&) {
         test::write_file(folder / std::string(record_key_name), a_key);
         ::chmod((folder / std::string(record_key_name)).c_str(), 0600);
         ::chmod(folder.c_str(), 0777);
       },
       "[] can be changed by other users", "let only you change the folder with chmod 700 []"},
      {"a link in the folder's place",
       [&](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(outside.parent_path() / "keys");
         test::write_file(outside.parent_path() / "keys" / std::string(record_key_name), a_key);
         ::chmod((outside.parent_path() / "keys" / std::string(record_key_name)).c_str(), 0600);
         fs::remove(folder);
         fs::create_directory_symlink(outside.parent_path() / "keys", folder);
       },
       "[] is not a folder of its own", ""},
  };
  // Only root can give a file to another user.
  if (::geteuid() == 0) {
    cases.push_back({"a file of another user",
                     [&](const fs::path& folder, const fs::path&) {
                       test::write_file(folder / std::string(record_key_name), a_key);
                       ::chmod((folder / std::string(record_key_name)).c_str(), 0600);
                       ASSERT_EQ(::chown((folder / std::string(record_key_name)).c_str(), 65534, 65534), 0);
                     },
                     "{} belongs to another user",
                     "give it back to your user with sudo chown " + own_user_name() + " {}"});
  }
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ScopedEnv state("XDG_STATE_HOME", (dir / c.state_name).string());
    const fs::path folder = dir / c.state_name / "vantrel";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    fs::create_directories(dir / "outside");
    test::OutsideFile outside(dir / "outside" / "key", a_key);
    c.plant(folder, outside.path());
    const auto before = test::tree_snapshot(dir.path());

    for (const bool make : {true, false}) {
      std::expected<RecordKey, RecordKeyError> key;
      EXPECT_TRUE(test::ends_without_waiting_on(folder / std::string(record_key_name), [&] { key = record_key(make); }))
          << c.name;
      ASSERT_FALSE(key) << c.name << ": trusted";
      EXPECT_EQ(key.error().kind, RecordKeyError::Kind::untrusted) << c.name;
      const auto with_paths = [&](std::string text) {
        // The quoted form doubles the name's own quote the way a shell reads it back.
        std::string key_path = (folder / std::string(record_key_name)).string();
        if (text.find("'{}'") != std::string::npos) {
          std::string quoted;
          for (const char ch : key_path) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
          key_path = quoted;
        }
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, key_path);
        if (const auto at = text.find("[]"); at != std::string::npos) text.replace(at, 2, folder.string());
        return text;
      };
      EXPECT_EQ(key.error().text, with_paths(c.said)) << c.name;
      EXPECT_EQ(key.error().repair, with_paths(c.repair)) << c.name;
    }
    EXPECT_EQ(test::tree_snapshot(dir.path()), before) << c.name;
    EXPECT_TRUE(outside.unchanged()) << c.name;
    // The command the sentence gives, run as the person would: the key is trusted again.
    if (c.repair.starts_with("let only you")) {
      const auto refused = record_key(false);
      ASSERT_FALSE(refused) << c.name;
      supervisor::ChildCommand shell;
      shell.program = "/bin/sh";
      shell.args = {"-c", refused.error().repair.substr(refused.error().repair.find(" with ") + 6)};
      const auto ran = supervisor::capture_output(std::move(shell));
      ASSERT_TRUE(ran) << c.name;
      EXPECT_EQ(ran->wait_status, 0) << c.name << ": " << ran->stderr_text;
      const auto trusted = record_key(false);
      ASSERT_TRUE(trusted) << c.name << ": " << trusted.error().text;
      EXPECT_EQ(key_text(*trusted) + "\n", a_key) << c.name;
    }
    ::chmod(folder.c_str(), 0700);
  }
}

}  // namespace
}  // namespace vantrel::supervisor
