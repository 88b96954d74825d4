#include "game/extensions/store/sign_in_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/extensions/seal_key.hpp"
#include "core/engine/extensions/sealed_record.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/extensions/store/sign_in_record.hpp"
#include "support/child_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kKey = "5f3c2a1b0e9d8c7b6a594837261504f3e2d1c0b9a8978695a4b3c2d1e0f10203";
const std::string kOtherKey = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view kUnreadable =
    "What the \"hytale\" extension kept on this computer cannot be read; treating it as not signed in.";
constexpr std::string_view kKeptInMemory =
    "No key for keeping sign-ins safe was given, so the \"hytale\" sign-in lasts only while this process runs.";

SignInStore store_in(const test::TempDir& dir) {
  return SignInStore{.folder = dir / "extensions/hytale", .purpose = "hytale", .spec = nullptr};
}

fs::path store_file(const SignInStore& store) { return store.folder / "store.bin"; }

// store.bin opened with the key installed in this process.
std::string opened(const SignInStore& store) {
  auto plaintext = core::extensions::open_sealed_record(test::read_file(store_file(store)), "hytale");
  EXPECT_TRUE(plaintext.has_value());
  return plaintext.value_or("");
}

void seal_into(const SignInStore& store, std::string_view plaintext) {
  fs::create_directories(store.folder);
  test::write_file(store_file(store), core::extensions::seal_secret(plaintext, "hytale").value());
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The sign-in store driven from a process of its own.
test::ProgramRun probe(const SignInStore& store, std::vector<std::string> ops, std::vector<std::string> options = {}) {
  std::vector<std::string> args = std::move(options);
  args.push_back(store.folder.string());
  args.push_back(store.purpose);
  for (auto& op : ops) args.push_back(std::move(op));
  return test::run_program(test::test_program("sign_in_store_probe"), args);
}

// How many lines of standard error end with `line` (each line is time-stamped).
std::size_t lines_ending_with(const std::string& err, std::string_view line) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    if (std::string_view(err).substr(start, end - start).ends_with(line)) ++count;
    start = end + 1;
  }
  return count;
}

TEST(SignInStore, SavingASignInSealsANewRecord) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  test::TempDir dir;
  const SignInStore store = store_in(dir);
  seal_into(store, R"({"account":"Kit","issuedAt":1,"refreshToken":"old","version":1})");

  const std::uint64_t before = now_seconds();
  auto stored = store_save_sign_in(store, "t");
  const std::uint64_t after = now_seconds();
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  const std::uint64_t issued = stored->at("issuedAt").get<std::uint64_t>();
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, after);
  const std::string expected = R"({"issuedAt":)" + std::to_string(issued) + R"(,"refreshToken":"t","version":1})";
  EXPECT_EQ(core::json::write_compact(*stored), expected);
  EXPECT_EQ(opened(store), expected);
  EXPECT_EQ(test::read_file(store_file(store))[0], '\x02');
  struct stat info {};
  ASSERT_EQ(::stat(store_file(store).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(store.folder / ".lock"));
}

TEST(SignInStore, SettingTheAccountChangesOnlyTheAccount) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  test::TempDir dir;
  const SignInStore store = store_in(dir);
  seal_into(store, R"({"extra":[1,{"b":2}],"issuedAt":5,"refreshToken":"r","version":1})");

  auto added = store_set_account(store, "Kit");
  ASSERT_TRUE(added.has_value() && added->has_value());
  const std::string with_kit = R"({"account":"Kit","extra":[1,{"b":2}],"issuedAt":5,"refreshToken":"r","version":1})";
  EXPECT_EQ(core::json::write_compact(**added), with_kit);
  EXPECT_EQ(opened(store), with_kit);

  auto replaced = store_set_account(store, "Ash");
  ASSERT_TRUE(replaced.has_value() && replaced->has_value());
  EXPECT_EQ(opened(store), R"({"account":"Ash","extra":[1,{"b":2}],"issuedAt":5,"refreshToken":"r","version":1})");

  // Nothing stored: nothing to name, nothing written.
  test::TempDir empty;
  auto none = store_set_account(store_in(empty), "Kit");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(store_file(store_in(empty))));
}

TEST(SignInStore, ARecordThatIsNotUsableIsWrittenBackUnchanged) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  for (std::string_view record :
       {R"({"issuedAt":5,"refreshToken":"r","version":1.0})", R"({"issuedAt":5,"refreshToken":"r","version":"1"})",
        R"({"issuedAt":5,"version":1})", R"({"refreshToken":"","version":1})"}) {
    test::TempDir dir;
    const SignInStore store = store_in(dir);
    seal_into(store, record);
    const std::string before = test::read_file(store_file(store));
    auto written = store_set_account(store, "Kit");
    ASSERT_TRUE(written.has_value() && written->has_value()) << record;
    EXPECT_EQ(core::json::write_compact(**written), record);
    EXPECT_NE(test::read_file(store_file(store)), before) << "sealed afresh: " << record;
    EXPECT_EQ(opened(store), record);
    auto held = store_lock(store.folder);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(stored_refresh_token(local_secret_open(store)), std::nullopt) << record;
  }
}

TEST(SignInStore, AnUnreadableRecordIsNotASignInAndIsLeftForTheNextSignIn) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kOtherKey).has_value());
  const std::string under_other_key =
      core::extensions::seal_secret(R"({"refreshToken":"r","version":1})", "hytale").value();
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  const std::string not_json = core::extensions::seal_secret("refreshToken=r", "hytale").value();
  const std::string cut_json = core::extensions::seal_secret("{\"version\":1", "hytale").value();

  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"foreign bytes", "hello, this is not a record"},
      {"another key", under_other_key},
      {"plaintext not JSON", not_json},
      {"cut JSON", cut_json},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const SignInStore store = store_in(dir);
    fs::create_directories(store.folder);
    test::write_file(store_file(store), c.bytes);

    auto read = probe(store, {"key:" + kKey, "open"});
    EXPECT_EQ(read.out, "key\nnone\n") << c.name;
    EXPECT_EQ(lines_ending_with(read.err, kUnreadable), 1u) << c.name << ": " << read.err;
    EXPECT_EQ(read.err.find('\n'), read.err.size() - 1) << c.name << ": one line only: " << read.err;

    auto kept = probe(store, {"key:" + kKey, "account:Kit"});
    EXPECT_EQ(kept.out, "key\nnone\n") << c.name;
    EXPECT_EQ(test::read_file(store_file(store)), c.bytes) << c.name;

    auto replaced = probe(store, {"key:" + kKey, "save:fresh"});
    EXPECT_TRUE(replaced.out.starts_with("key\nstored {\"issuedAt\":")) << c.name << ": " << replaced.out;
    EXPECT_EQ(opened(store).find(R"("refreshToken":"fresh")") != std::string::npos, true) << c.name;
  }

  // No store.bin at all is simply not signed in, silently.
  test::TempDir dir;
  auto nothing = probe(store_in(dir), {"open"});
  EXPECT_EQ(nothing.out, "none\n");
  EXPECT_EQ(nothing.err, "");
}

TEST(SignInStore, AFailedWriteLeavesTheStoredRecord) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  const std::string save_failed =
      "error extension_failed Vantrel could not save this game's sign-in on this computer. Check that there is free "
      "disk space, then try again.\n";
  {
    test::TempDir dir;
    const SignInStore store = store_in(dir);
    fs::create_directories(store_file(store) / "in-the-way");
    auto stored = store_save_sign_in(store, "t");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message + "\n", save_failed.substr(std::string("error extension_failed ").size()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(store.folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lock", "store.bin"}));
  }
  {
    // A write cut short by the file-size limit: the old record stays byte for byte.
    test::TempDir dir;
    const SignInStore store = store_in(dir);
    seal_into(store, R"({"issuedAt":5,"refreshToken":"r","version":1})");
    const std::string before = test::read_file(store_file(store));
    auto cut = probe(store, {"key:" + kKey, "save:" + std::string(400, 't')}, {"--fsize", "64"});
    EXPECT_EQ(cut.out, "key\n" + save_failed);
    EXPECT_EQ(test::read_file(store_file(store)), before);
    for (const auto& entry : fs::directory_iterator(store.folder)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

TEST(SignInStore, WithoutAKeyASignInLastsOnlyWhileTheProcessRuns) {
  test::TempDir dir;
  const SignInStore store = store_in(dir);

  auto twice = probe(store, {"save:t1", "open", "save:t2", "open"});
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = twice.out.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(twice.out.substr(start, end - start));
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u) << twice.out;
  EXPECT_TRUE(lines[0].starts_with("stored {\"issuedAt\":") &&
              lines[0].ends_with(R"("refreshToken":"t1","version":1})"));
  EXPECT_EQ(lines[1], "record " + lines[0].substr(7));
  EXPECT_TRUE(lines[3].ends_with(R"("refreshToken":"t2","version":1})")) << lines[3];
  EXPECT_EQ(lines_ending_with(twice.err, kKeptInMemory), 1u) << twice.err;
  EXPECT_FALSE(fs::exists(store_file(store)));

  // Another process has nothing.
  EXPECT_EQ(probe(store, {"open"}).out, "none\n");

  // A sealed record of a process that had the key is never touched by one that has not.
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  seal_into(store, R"({"issuedAt":5,"refreshToken":"r","version":1})");
  const std::string sealed = test::read_file(store_file(store));
  auto keyless = probe(store, {"save:t3", "account:Kit", "open"});
  EXPECT_EQ(test::read_file(store_file(store)), sealed);
  EXPECT_TRUE(keyless.out.ends_with(R"(,"refreshToken":"t3","version":1})"
                                    "\n"))
      << keyless.out;

  // Once the key arrives, the next update seals the memory record into store.bin.
  auto later = probe(store, {"save:t4", "key:" + kKey, "account:Kit", "open"});
  EXPECT_NE(test::read_file(store_file(store)), sealed);
  const std::string now_stored = opened(store);
  EXPECT_TRUE(now_stored.starts_with(R"({"account":"Kit","issuedAt":)")) << now_stored;
  EXPECT_TRUE(now_stored.ends_with(R"(,"refreshToken":"t4","version":1})")) << now_stored;
  EXPECT_TRUE(later.out.ends_with("record " + now_stored + "\n")) << later.out;
}

TEST(SignInStore, APlainRecordOfAnEarlierVersionOpensAndIsSealedAtTheNextWrite) {
  test::TempDir dir;
  const SignInStore store = store_in(dir);
  fs::create_directories(store.folder);
  const std::string plain = "\x03hytale\x00"s + R"({"issuedAt":5,"refreshToken":"r","version":1})";
  test::write_file(store_file(store), plain);
  EXPECT_EQ(probe(store, {"open"}).out, "record {\"issuedAt\":5,\"refreshToken\":\"r\",\"version\":1}\n");

  auto sealed = probe(store, {"key:" + kKey, "account:Kit"});
  EXPECT_EQ(sealed.out, "key\nstored {\"account\":\"Kit\",\"issuedAt\":5,\"refreshToken\":\"r\",\"version\":1}\n");
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  EXPECT_EQ(test::read_file(store_file(store))[0], '\x02');
  EXPECT_EQ(opened(store), R"({"account":"Kit","issuedAt":5,"refreshToken":"r","version":1})");
}

TEST(SignInStore, RemovalDropsTheOpenedRecordOrEverything) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  test::TempDir dir;
  const SignInStore store = store_in(dir);
  {
    auto held = store_lock(store.folder);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(store_remove_opened_record(store, *held).has_value());  // nothing there
    seal_into(store, R"({"issuedAt":5,"refreshToken":"r","version":1})");
    EXPECT_TRUE(store_remove_opened_record(store, *held).has_value());
    EXPECT_FALSE(fs::exists(store_file(store)));

    test::write_file(store_file(store), "not a record");
    EXPECT_TRUE(store_remove_sign_in(store, *held).has_value());
    EXPECT_FALSE(fs::exists(store_file(store)));
    EXPECT_TRUE(store_remove_sign_in(store, *held).has_value());

    fs::create_directories(store_file(store) / "in-the-way");
    EXPECT_EQ(store_remove_sign_in(store, *held).error().message, kSignInSaveFailed);
  }
  fs::remove_all(store_file(store));

  // Without a key the record a refusal drops is the one in memory; signing out drops
  // the file as well, though it does not open here.
  seal_into(store, R"({"issuedAt":5,"refreshToken":"r","version":1})");
  const std::string sealed = test::read_file(store_file(store));
  auto dropped = probe(store, {"save:t", "drop", "open"});
  EXPECT_TRUE(dropped.out.ends_with("\ndropped\nnone\n")) << dropped.out;
  EXPECT_EQ(test::read_file(store_file(store)), sealed);
  auto signed_out = probe(store, {"save:t", "forget", "open"});
  EXPECT_TRUE(signed_out.out.ends_with("\nforgotten\nnone\n")) << signed_out.out;
  EXPECT_FALSE(fs::exists(store_file(store)));
}

}  // namespace
}  // namespace vantrel::game::extensions
