#include "game/minecraft/yaml/geyser_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_yaml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfig = "plugins/Geyser-Spigot/config.yml";

// "keys" as a request carries it: [[["bedrock","port"],19132], ...].
protocol::GeyserConfig config_of(std::string_view keys_json, std::string path = std::string(kConfig)) {
  protocol::GeyserConfig config{std::move(path), {}};
  const core::json::Value keys = *core::json::parse_value(keys_json);
  for (const auto& entry : keys) {
    config.keys.push_back({entry[0].get<std::vector<std::string>>(), core::json::Box(entry[1])});
  }
  return config;
}

// Reads the YAML back with a real YAML reader and checks every key path has the value set.
void expect_yaml_holds(const std::string& text, const protocol::GeyserConfig& config) {
  const YAML::Node root = YAML::Load(text);
  for (const auto& setting : config.keys) {
    if (setting.path.empty()) continue;
    YAML::Node node = YAML::Clone(root);
    for (const std::string& part : setting.path) node = node[part];
    ASSERT_TRUE(node.IsDefined()) << text;
    const core::json::Value& value = setting.value.get();
    if (value.is_string()) {
      EXPECT_EQ(node.as<std::string>(), value.get<std::string>()) << text;
    } else if (value.is_number_integer()) {
      EXPECT_EQ(node.as<long long>(), value.get<long long>()) << text;
    } else if (value.is_boolean()) {
      EXPECT_EQ(node.as<bool>(), value.get<bool>()) << text;
    } else if (value.is_array()) {
      ASSERT_TRUE(node.IsSequence()) << text;
      ASSERT_EQ(node.size(), value.size()) << text;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_string()) {
          EXPECT_EQ(node[i].as<std::string>(), value[i].get<std::string>()) << text;
        }
      }
    } else if (value.is_null()) {
      EXPECT_TRUE(node.IsNull()) << text;
    }
  }
}

struct GeyserFolder : ::testing::Test {
  test::TempDir dir;
  std::vector<std::string> log;
  minecraft_install::LogSink sink = [this](std::string_view line) { log.emplace_back(line); };

  [[nodiscard]] fs::path file() const { return dir / std::string(kConfig); }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), text);
  }
};

TEST_F(GeyserFolder, AMissingFileBecomesTheSettingsAlone) {
  const auto config = config_of(R"([[["bedrock","port"],19132],[["remote","address"],"auto"]])");
  apply_geyser_settings(dir.path(), config, sink);
  const std::string text = test::read_file(file());
  EXPECT_EQ(text, "bedrock:\n  port: 19132\nremote:\n  address: \"auto\"\n");
  expect_yaml_holds(text, config);
  EXPECT_TRUE(log.empty());
}

TEST_F(GeyserFolder, EditsOnlyTheLinesOfTheKeysSet) {
  struct Case {
    std::string name;
    std::string before;
    std::string keys;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing key goes to the end of its block, before the next top-level key",
       "bedrock:\n    address: 0.0.0.0\n    motd1: Hi\n\n# Remote settings\nremote:\n    address: auto\n",
       R"([[["bedrock","port"],19132]])",
       "bedrock:\n    address: 0.0.0.0\n    motd1: Hi\n\n# Remote settings\n    port: 19132\nremote:\n"
       "    address: auto\n"},
      {"only the port line is replaced; its trailing comment and blank line stay",
       "bedrock:\n  port: 19132 # the port\n  # where Bedrock players connect\n\nremote:\n  port: 25565\n",
       R"([[["bedrock","port"],19133]])",
       "bedrock:\n  port: 19133\n  # where Bedrock players connect\n\nremote:\n  port: 25565\n"},
      {"a block list becomes one flow list", "bedrock:\n  motd:\n  - a\n  - b\n  port: 1\n",
       R"([[["bedrock","motd"],["x","y"]]])", "bedrock:\n  motd: [\"x\", \"y\"]\n  port: 1\n"},
      {"a deeper key of another map is not confused", "remote:\n  port: 25565\nbedrock:\n  address: 0.0.0.0\nport: 1\n",
       R"([[["bedrock","port"],19132]])",
       "remote:\n  port: 25565\nbedrock:\n  address: 0.0.0.0\n  port: 19132\nport: 1\n"},
      {"a quoted key is matched and written without its quotes", "bedrock:\n  \"port\": 1\n",
       R"([[["bedrock","port"],2]])", "bedrock:\n  port: 2\n"},
      {"a parent with only a comment after its colon is a map", "bedrock: # settings\n  port: 1\n",
       R"([[["bedrock","port"],2]])", "bedrock: # settings\n  port: 2\n"},
      {"a missing parent is added at the end with its children", "# Geyser\nremote:\n  address: auto\n",
       R"([[["bedrock","clone-remote-port"],true]])",
       "# Geyser\nremote:\n  address: auto\nbedrock:\n  clone-remote-port: true\n"},
      {"Windows line ends become line feeds once something changes", "bedrock:\r\n  port: 1\r\n",
       R"([[["bedrock","port"],2]])", "bedrock:\n  port: 2\n"},
      {"no keys still ends the text with one line feed", "bedrock:\r\n  port: 1", "[]", "bedrock:\n  port: 1\n"},
      {"an empty key path changes nothing", "a: 1\n\n\n", R"([[[],5]])", "a: 1\n\n\n"},
      {"an empty file becomes one line feed", "", "[]", "\n"},
      {"lines indented with tabs count as indentation 0", "bedrock:\n\tport: 1\n", R"([[["bedrock","port"],2]])",
       "bedrock:\n  port: 2\n\tport: 1\n"},
      {"text values are JSON string literals", "remote:\n  address: auto\n",
       R"([[["remote","address"],"a \"b\" \\ c"],[["motd"],null]])",
       "remote:\n  address: \"a \\\"b\\\" \\\\ c\"\nmotd: null\n"},
  };
  for (const Case& c : cases) {
    put(c.before);
    log.clear();
    const auto config = config_of(c.keys);
    apply_geyser_settings(dir.path(), config, sink);
    const std::string text = test::read_file(file());
    EXPECT_EQ(text, c.after) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;
    if (c.name.find("tabs") == std::string::npos) expect_yaml_holds(text, config);
  }
}

TEST_F(GeyserFolder, AFailingEntryWritesNothingAndSaysWhy) {
  struct Case {
    std::string before;
    std::string keys;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"bedrock: 5\nremote:\n  port: 1\n", R"([[["remote","port"],2],[["bedrock","port"],19132]])",
       "[Vantrel] Couldn't set up Geyser's Bedrock connection settings: `bedrock` is not a map here"},
      {"bedrock:\n  port: 1\n", R"([[["bedrock","port"],2],[["bedrock","motd"],{"a":1}]])",
       "[Vantrel] Couldn't set up Geyser's Bedrock connection settings: a map is not a value this sets"},
      {"bedrock:\n  port: 1\n", R"([[["bedrock","motd"],["a",{"b":1}]]])",
       "[Vantrel] Couldn't set up Geyser's Bedrock connection settings: a map is not a value this sets"},
      {"bedrock:\n  port: \xff\n", R"([[["bedrock","port"],2]])",
       "[Vantrel] Couldn't set up Geyser's Bedrock connection settings: the file is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    put(c.before);
    log.clear();
    apply_geyser_settings(dir.path(), config_of(c.keys), sink);
    EXPECT_EQ(test::read_file(file()), c.before) << c.keys;
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.keys;
  }

  fs::remove(file());
  fs::create_directories(file());
  log.clear();
  apply_geyser_settings(dir.path(), config_of(R"([[["bedrock","port"],2]])"), sink);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[Vantrel] Couldn't set up Geyser's Bedrock connection settings: ")) << log[0];
}

TEST_F(GeyserFolder, AFileThatWouldNotChangeIsNotWritten) {
  put("bedrock:\n  port: 19132\n");
  const struct utimbuf old_times { 1000000, 1000000 };
  ASSERT_EQ(::utime(file().c_str(), &old_times), 0);
  apply_geyser_settings(dir.path(), config_of(R"([[["bedrock","port"],19132]])"), sink);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1000000);
  EXPECT_TRUE(log.empty());
}

TEST_F(GeyserFolder, PathsOutsideTheServerFolderDoNothing) {
  const fs::path server = dir / "server";
  fs::create_directories(server);
  for (std::string path : {"../config.yml", "C:/x/config.yml", "", "plugins/../../config.yml"}) {
    apply_geyser_settings(server, config_of(R"([[["bedrock","port"],1]])", path), sink);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(fs::exists(dir / "config.yml"));
  EXPECT_TRUE(fs::is_empty(server));

  apply_geyser_settings(server, config_of(R"([[["bedrock","port"],1]])", "/plugins/Geyser/config.yml"), sink);
  EXPECT_EQ(test::read_file(server / "plugins/Geyser/config.yml"), "bedrock:\n  port: 1\n");
}

}  // namespace
}  // namespace vantrel::game::minecraft_yaml
