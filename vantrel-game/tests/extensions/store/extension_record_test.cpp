#include "game/extensions/store/extension_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "game/extensions/store/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionRecord, IsSavedAsPrettyOwnerOnlyJsonThroughItsTemporary) {
  test::TempDir dir;
  const fs::path record = dir / "server/.vantrel/extensions/hytale.json";
  ASSERT_TRUE(save_extension_sign_in_file(record, core::json::Value{{"profile", "u"}}).has_value());
  EXPECT_EQ(test::read_file(record), "{\n  \"profile\": \"u\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_extension_sign_in_file(record), (core::json::Value{{"profile", "u"}}));

  // The write goes through "hytale.<pid>.tmp": with that name taken by a folder it fails,
  // and the record stays as it was.
  fs::create_directories(sign_in_temporary_path(record) / "taken");
  auto blocked = save_extension_sign_in_file(record, core::json::Value{{"profile", "v"}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), (runner::RunnerError{runner::RunnerErrorCode::extension_failed,
                                                  "Vantrel could not save this game's sign-in on this computer. "
                                                  "Check that there is free disk space, then try again."}));
  EXPECT_EQ(test::read_file(record), "{\n  \"profile\": \"u\"\n}");
}

TEST(ExtensionRecord, ReadsOneJsonValueOrNothing) {
  test::TempDir dir;
  const fs::path record = dir / "hytale.json";
  EXPECT_EQ(read_extension_sign_in_file(record), std::nullopt);
  test::write_file(record, "{\"profile\": \"u\"}\n \t\r\n");
  EXPECT_EQ(read_extension_sign_in_file(record), (core::json::Value{{"profile", "u"}}));
  for (std::string_view bad : {"", "{\"profile\": ", "{} {}", "{\"profile\": \"u\"} x"}) {
    test::write_file(record, bad);
    EXPECT_EQ(read_extension_sign_in_file(record), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vantrel::game::extensions
