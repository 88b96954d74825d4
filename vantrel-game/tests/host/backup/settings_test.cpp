#include "game/host/backup/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/parse.hpp"

namespace vantrel::game::host_backup {
namespace {

// A start request as the desktop application sends it, with `config` and the rest of
// `backup` spliced in.
std::string start_request(std::string_view config, std::string_view backup_rest = R"("resticPath":"/opt/restic")") {
  return std::string(R"({"cmd":"start","serverId":"s1","workingDir":"/srv/s1","backup":{"config":)") +
         std::string(config) + "," + std::string(backup_rest) + "}}";
}

std::optional<BackupSettings> settings_from_text(const std::string& text) {
  auto node = core::json::parse_node(text);
  EXPECT_TRUE(node) << text;
  if (!node) return std::nullopt;
  return read_backup_config(*node);
}

constexpr std::string_view plain_config = R"({"repo":"rest:https://b.example/r","restic_password":"pw"})";

TEST(ReadBackupConfig, ReadsEverySettingOfAFullRequest) {
  auto settings = settings_from_text(start_request(
      R"({"repo":"rest:https://b.example/r","restic_password":"pw","keep":{"last":7,"daily":30},"role":"rw","max_bytes":5000000000,"plan":"pro"})",
      R"("resticPath":"/opt/restic","cacheDir":"/cache","other":1)"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->config.repo, "rest:https://b.example/r");
  EXPECT_EQ(settings->config.restic_password, "pw");
  EXPECT_EQ(settings->config.keep, (core::backup::Retention{7, std::nullopt, 30}));
  EXPECT_EQ(settings->config.role, "rw");
  EXPECT_EQ(settings->config.max_bytes, 5000000000u);
  EXPECT_EQ(settings->restic_path, "/opt/restic");
  EXPECT_EQ(settings->working_dir, "/srv/s1");
  EXPECT_EQ(settings->cache_dir, "/cache");
}

TEST(ReadBackupConfig, OptionalPartsReadAsAbsent) {
  struct Case {
    const char* name;
    std::string request;
    core::backup::Retention keep;
    std::optional<std::string> role;
    std::optional<std::string> cache_dir;
  };
  const Case cases[] = {
      {"numeric cacheDir", start_request(plain_config, R"("resticPath":"/opt/restic","cacheDir":7)"), {}, {}, {}},
      {"null role", start_request(R"({"repo":"rest:https://b/r","restic_password":"pw","role":null})"), {}, {}, {}},
      {"other role", start_request(R"({"repo":"rest:https://b/r","restic_password":"pw","role":"ro"})"), {}, "ro", {}},
      {"no keep", start_request(plain_config), {}, {}, {}},
      {"keep array", start_request(R"({"repo":"r","restic_password":"pw","keep":[7,null,30]})"), {7, {}, 30}, {}, {}},
      {"keep object",
       start_request(R"({"repo":"r","restic_password":"pw","keep":{"last":7,"daily":30}})"),
       {7, {}, 30},
       {},
       {}},
      {"config as array", start_request(R"(["r","pw",[1],"rw",null])"), {1, {}, {}}, "rw", {}},
      {"config as short array", start_request(R"(["r","pw"])"), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = settings_from_text(c.request);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->config.keep, c.keep);
    EXPECT_EQ(settings->config.role, c.role);
    EXPECT_EQ(settings->cache_dir, c.cache_dir);
    EXPECT_EQ(settings->config.max_bytes, std::nullopt);
  }
}

TEST(ReadBackupConfig, AnythingMissingOrMalformedGivesNoSettings) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"no backup", R"({"cmd":"start","workingDir":"/srv/s1"})"},
      {"no workingDir", R"({"cmd":"start","backup":{"config":{"repo":"r","restic_password":"pw"},"resticPath":"/r"}})"},
      {"numeric workingDir",
       R"({"workingDir":1,"backup":{"config":{"repo":"r","restic_password":"pw"},"resticPath":"/r"}})"},
      {"backup not an object", R"({"workingDir":"/srv","backup":true})"},
      {"no config", R"({"workingDir":"/srv","backup":{"resticPath":"/r"}})"},
      {"no resticPath", start_request(plain_config, R"("cacheDir":"/c")")},
      {"numeric resticPath", start_request(plain_config, R"("resticPath":1)")},
      {"request not an object", R"(["start"])"},
      {"null keep", start_request(R"({"repo":"r","restic_password":"pw","keep":null})")},
      {"keep of four elements", start_request(R"({"repo":"r","restic_password":"pw","keep":[1,2,3,4]})")},
      {"negative max_bytes", start_request(R"({"repo":"r","restic_password":"pw","max_bytes":-1})")},
      {"fractional max_bytes", start_request(R"({"repo":"r","restic_password":"pw","max_bytes":1.5})")},
      {"repeated repo",
       start_request(R"({"repo":"rest:https://a/r","restic_password":"pw","repo":"rest:https://b/r"})")},
      {"repeated keep count", start_request(R"({"repo":"r","restic_password":"pw","keep":{"last":1,"last":2}})")},
      {"no password", start_request(R"({"repo":"r"})")},
      {"numeric role", start_request(R"({"repo":"r","restic_password":"pw","role":1})")},
      {"config as a six-element array", start_request(R"(["r","pw",null,null,null,null])")},
      {"config as a one-element array", start_request(R"(["r"])")},
      {"config as text", start_request(R"("rest:https://b/r")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings_from_text(c.request), std::nullopt);
  }
}

TEST(ReadBackupConfig, AParsedValueReadsTheSameAsItsText) {
  const std::string text = start_request(R"({"repo":"r","restic_password":"pw","keep":[3]})",
                                         R"("resticPath":"/opt/restic","cacheDir":"/c")");
  auto from_value = read_backup_config(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value, settings_from_text(text));
  EXPECT_EQ(read_backup_config(nlohmann::json::parse(R"({"workingDir":"/srv"})")), std::nullopt);
}

TEST(RepoConfigField, NamesTheFiveKeysAndNothingElse) {
  EXPECT_EQ(repo_config_field("repo"), RepoConfigField::repo);
  EXPECT_EQ(repo_config_field("restic_password"), RepoConfigField::restic_password);
  EXPECT_EQ(repo_config_field("keep"), RepoConfigField::keep);
  EXPECT_EQ(repo_config_field("role"), RepoConfigField::role);
  EXPECT_EQ(repo_config_field("max_bytes"), RepoConfigField::max_bytes);
  EXPECT_EQ(repo_config_field("resticPassword"), std::nullopt);
  EXPECT_EQ(repo_config_field(""), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::host_backup
