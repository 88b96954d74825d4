// The seal on a restore's journal: the record comes out only from a journal sealed for
// the same folder (by whatever path it is reached) with this user's key, whole and unchanged.
#include "supervisor/restic/journal_seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "supervisor/records/key.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view sealed_record = R"({"state":"placing","units":[]})"
                                           "\n";
constexpr std::string_view not_sealed =
    "it does not carry the seal that Vantrel puts on each journal it writes in this folder, so it may have been "
    "made or changed by something else";

TEST(JournalSeal, OnlyARecordSealedForThisFolderWithThisUsersKeyComesOutWhole) {
  test::TempDir dir;
  const fs::path server = dir / "server";
  const fs::path other = dir / "other";
  fs::create_directories(server);
  fs::create_directories(other);
  fs::create_directory_symlink(server, dir / "by-a-link");
  const auto sealed = seal_journal(server, sealed_record);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(sealed->starts_with(sealed_record));

  for (const fs::path& folder : {server, dir / "by-a-link"}) {
    const auto record = unsealed_journal(folder, *sealed);
    ASSERT_TRUE(record) << folder << ": " << record.error();
    EXPECT_EQ(*record, sealed_record);
  }

  std::string another_key;
  {
    test::TempDir state;
    test::ScopedEnv elsewhere("XDG_STATE_HOME", state.path().string());
    another_key = seal_journal(server, sealed_record).value_or("");
  }
  std::string changed_record = *sealed;
  changed_record[changed_record.find("placing")] = 'P';
  std::string changed_seal = *sealed;
  changed_seal[changed_seal.size() - 2] = changed_seal[changed_seal.size() - 2] == '0' ? '1' : '0';
  const std::pair<std::string, std::string> refused[] = {
      {"the record alone", std::string(sealed_record)},
      {"a byte of the record changed", changed_record},
      {"a digit of the seal changed", changed_seal},
      {"a line added after the seal", *sealed + "\n"},
      {"sealed for another folder", seal_journal(other, sealed_record).value_or("")},
      {"sealed with another key", another_key},
      {"nothing", ""},
  };
  for (const auto& [name, text] : refused) {
    const auto record = unsealed_journal(server, text);
    ASSERT_FALSE(record) << name;
    EXPECT_EQ(record.error(), not_sealed) << name;
  }
}

TEST(JournalSeal, WithNoKeyNothingCarriesTheSealAndAKeyNotTrustedIsNamed) {
  test::TempDir dir;
  test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  const fs::path server = dir / "server";
  fs::create_directories(server);
  std::string text = std::string(sealed_record) + "seal hmac-sha256 " + std::string(64, '0') + "\n";
  // Checking makes no key.
  EXPECT_EQ(unsealed_journal(server, text), std::unexpected(std::string(not_sealed)));
  EXPECT_FALSE(fs::exists(dir / "state"));

  const auto sealed = seal_journal(server, sealed_record);
  ASSERT_TRUE(sealed) << sealed.error();
  const fs::path key = dir / "state" / "vantrel" / std::string(record_key_name);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  // What makes it trusted again comes before removing it, which would leave what it sealed unused.
  const std::string untrusted =
      key.string() +
      " can be read or changed by other users, so it is not trusted as Vantrel's key (if Vantrel made it, let only "
      "you read and change it with chmod 600 " +
      key.string() + "; if not, remove it, and Vantrel makes a new one, but no longer acts on what this one sealed)";
  EXPECT_EQ(unsealed_journal(server, *sealed), std::unexpected("its seal cannot be checked: " + untrusted));
  EXPECT_EQ(seal_journal(server, sealed_record), std::unexpected(untrusted));
}

}  // namespace
}  // namespace vantrel::supervisor::restic
