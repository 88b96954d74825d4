#include "core/minecraft/modjar.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/oracle_run.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::core::minecraft {
namespace {

// The bytes of a jar holding these entries, made with a real zip writer.
std::string jar_bytes(const std::vector<test::ZipEntry>& entries) {
  test::ScratchFolder dir;
  test::write_zip(dir.path() / "mod.jar", entries);
  return test::read_file(dir.path() / "mod.jar");
}

test::ZipEntry stored(std::string name, std::string data) {
  test::ZipEntry entry = test::ZipEntry::file(std::move(name), std::move(data));
  entry.stored = true;
  return entry;
}

constexpr std::string_view kFabricClientMod = R"({
  "schemaVersion": 1, "id": "sodium-extra", "version": "0.5.4", "environment": "client",
  "depends": {"fabricloader": ">=0.14", "minecraft": "1.20.1", "fabric-api": "*", "Sodium": "*"}})";

constexpr std::string_view kQuiltMod = R"({
  "schema_version": 1,
  "quilt_loader": {"group": "org.example", "id": "quilted",
                   "depends": ["quilt_loader", {"id": "qsl", "versions": "*"}, "owo", {"versions": "*"}, 5]},
  "minecraft": {"environment": "*"}})";

// A Forge mods.toml with a dependency section per (id, side, required-marker).
std::string mods_toml(std::string_view mod_id_line,
                      std::vector<std::tuple<std::string, std::string, std::string>> dependencies) {
  std::string text =
      "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n[[mods]]\n" + std::string(mod_id_line) + "\r\nversion=\"1.0\"\n";
  for (const auto& [id, side, marker] : dependencies) {
    text += "[[dependencies.example]]\n    modId=\"" + id + "\"\n    " + marker + "\n    versionRange=\"[1,)\"\n";
    if (!side.empty()) text += "    side=\"" + side + "\"\n";
  }
  return text;
}

TEST(ReadModJarInfo, ReadsFabricMetadataFromStoredAndDeflatedJars) {
  for (bool compress : {false, true}) {
    const test::ZipEntry entry = compress ? test::ZipEntry::file("fabric.mod.json", std::string(kFabricClientMod))
                                          : stored("fabric.mod.json", std::string(kFabricClientMod));
    const ModJarInfo info =
        read_mod_jar_info(jar_bytes({test::ZipEntry::file("a/B.class", "\xCA\xFE"), entry})).value();
    // Member names come in byte order, so upper-case letters first.
    EXPECT_EQ(info, (ModJarInfo{{"Sodium", "fabric-api"}, "sodium-extra", ModSide::client}));
  }
}

TEST(ReadModJarInfo, PrefersFabricOverQuiltAndJsonOverToml) {
  const std::string toml = mods_toml("modId=\"forgeside\"", {{"minecraft", "BOTH", "mandatory=true"}});
  EXPECT_EQ(read_mod_jar_info(jar_bytes({stored("quilt.mod.json", std::string(kQuiltMod)),
                                         stored("fabric.mod.json", std::string(kFabricClientMod)),
                                         stored("META-INF/mods.toml", toml)}))
                ->mod_id,
            "sodium-extra");
  EXPECT_EQ(read_mod_jar_info(
                jar_bytes({stored("quilt.mod.json", std::string(kQuiltMod)), stored("META-INF/mods.toml", toml)})),
            (ModJarInfo{{"qsl", "owo"}, "quilted", ModSide::server_or_any}));
  // A fabric.mod.json that is no valid UTF-8 does not count; quilt.mod.json is read.
  EXPECT_EQ(read_mod_jar_info(jar_bytes({stored("fabric.mod.json", "{\"id\":\"\xff\"}"),
                                         stored("quilt.mod.json", std::string(kQuiltMod))}))
                ->mod_id,
            "quilted");
  // Broken JSON or a JSON array gives the default even beside TOML.
  for (std::string_view json : {"{\"id\":", "[{\"id\":\"x\"}]"}) {
    EXPECT_EQ(read_mod_jar_info(
                  jar_bytes({stored("fabric.mod.json", std::string(json)), stored("META-INF/mods.toml", toml)})),
              ModJarInfo{});
  }
}

TEST(ReadModJarInfo, ReadsBothTomlFilesNeoForgeFirst) {
  const std::string neoforge = mods_toml("modId=\"neo_mod\"", {{"jei", "", "type=\"required\""}});
  const std::string forge =
      mods_toml("modId=\"forge_mod\"", {{"jei", "", "mandatory=true"}, {"curios", "", "mandatory = true"}});
  EXPECT_EQ(read_mod_jar_info(
                jar_bytes({stored("META-INF/mods.toml", forge), stored("META-INF/neoforge.mods.toml", neoforge)})),
            (ModJarInfo{{"jei", "curios"}, "neo_mod", ModSide::undetermined}));
}

TEST(ReadModJarInfo, CorruptBytesGiveTheDefault) {
  std::string bytes = jar_bytes({stored("fabric.mod.json", std::string(kFabricClientMod))});
  EXPECT_EQ(read_mod_jar_info("not a zip at all"), ModJarInfo{});
  EXPECT_EQ(read_mod_jar_info(""), ModJarInfo{});
  EXPECT_EQ(read_mod_jar_info(std::string_view(bytes).substr(0, bytes.size() / 2)), ModJarInfo{});
  // A damaged entry cannot be read, so the jar has no metadata.
  bytes[bytes.find("sodium-extra")] ^= 0x20;
  EXPECT_EQ(read_mod_jar_info(bytes), ModJarInfo{});
}

TEST(ReadModJarInfo, MetadataPastItsCapIsRefusedByName) {
  constexpr std::size_t kCap = 1024 * 1024;
  // `text` spaced out to `size` bytes before its last character.
  auto padded = [](std::string text, std::size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  const std::string fabric = R"({"id":"fab"})";
  const std::string toml = "modId=\"frg\"\n";
  using Outcome = std::expected<std::optional<std::string>, OversizedJarEntry>;
  struct Case {
    std::vector<test::ZipEntry> entries;
    Outcome mod_id;
  };
  const std::vector<Case> cases = {
      {{test::ZipEntry::file("fabric.mod.json", padded(fabric, kCap))}, "fab"},
      {{test::ZipEntry::file("fabric.mod.json", padded(fabric, kCap + 1))},
       std::unexpected(OversizedJarEntry{"fabric.mod.json"})},
      {{test::ZipEntry::file("quilt.mod.json", padded(R"({"quilt_loader":{"id":"qlt"}})", kCap + 1))},
       std::unexpected(OversizedJarEntry{"quilt.mod.json"})},
      {{test::ZipEntry::file("META-INF/mods.toml", toml),
        test::ZipEntry::file("META-INF/neoforge.mods.toml", padded(toml, kCap + 1))},
       std::unexpected(OversizedJarEntry{"META-INF/neoforge.mods.toml"})},
      // TOML beside JSON is never read, so its size does not matter.
      {{test::ZipEntry::file("fabric.mod.json", fabric),
        test::ZipEntry::file("META-INF/mods.toml", padded(toml, kCap + 1))},
       "fab"},
  };
  for (const Case& c : cases) {
    const auto info = read_mod_jar_info(jar_bytes(c.entries));
    const Outcome mod_id = info ? Outcome(info->mod_id) : std::unexpected(info.error());
    EXPECT_EQ(mod_id, c.mod_id) << c.entries.back().name;
  }
  EXPECT_EQ(oversized_jar_entry_text("big.jar", OversizedJarEntry{"fabric.mod.json"}),
            "The fabric.mod.json in big.jar is larger than Vantrel can read (1 MB).");
}

TEST(ParseModMetadata, JsonRules) {
  struct Case {
    std::string_view json;
    ModJarInfo info;
  };
  const Case cases[] = {
      {R"({"id":"a","environment":"server"})", {{}, "a", ModSide::server_or_any}},
      {R"({"id":"a","environment":"*"})", {{}, "a", ModSide::server_or_any}},
      {R"({"id":"a","environment":"Client"})", {{}, "a", ModSide::undetermined}},
      // A top-level key that is there but of the wrong type does not fall back.
      {R"({"id":5,"environment":5,"quilt_loader":{"id":"q"},"minecraft":{"environment":"client"}})",
       {{}, std::nullopt, ModSide::undetermined}},
      {R"({"quilt_loader":{"id":"q"},"minecraft":{"environment":"client"}})", {{}, "q", ModSide::client}},
      {R"({"id":"a","depends":"*"})", {{}, "a", ModSide::undetermined}},
      {R"({"id":"a","depends":{"Java":"*","FABRIC-LOADER":"*","quilt_loader":"*","neoforge":"*","b":"1"}})",
       {{"b"}, "a", ModSide::undetermined}},
      // A top-level "depends" wins over the quilt_loader one, whatever it holds.
      {R"({"depends":null,"quilt_loader":{"depends":["x"]}})", {}},
      {R"({"depends":["x","x",{"id":"y"}]})", {{"x", "x", "y"}, std::nullopt, ModSide::undetermined}},
      {R"("text")", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mod_metadata(std::string(c.json), {}), c.info) << c.json;
}

TEST(ParseModMetadata, TomlSidesAndRequiredDependencies) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    ModJarInfo info;
  };
  const std::string id_line = "modId=\"m\"";
  const Case cases[] = {
      {"client sides",
       {mods_toml(id_line, {{"minecraft", "CLIENT", "mandatory=true"}, {"forge", "CLIENT", "mandatory=true"}})},
       {{}, "m", ModSide::client}},
      {"one side both",
       {mods_toml(id_line, {{"minecraft", "CLIENT", "mandatory=true"}, {"forge", "BOTH", "mandatory=true"}})},
       {{}, "m", ModSide::server_or_any}},
      {"no sides", {mods_toml(id_line, {{"minecraft", "", "mandatory=true"}})}, {{}, "m", ModSide::undetermined}},
      {"lower-case side", {mods_toml(id_line, {{"NeoForge", "client", ""}})}, {{}, "m", ModSide::client}},
      {"optional dependencies",
       {mods_toml(id_line, {{"a", "", "mandatory=false"},
                            {"b", "", "type=\"optional\""},
                            {"c", "", "mandatory = true"},
                            {"d", "", "type = \"required\""},
                            {"e", "", "type = 'required'"},
                            {"f", "", "mandatory =true"}})},
       {{"c", "d"}, "m", ModSide::undetermined}},
      {"one id in both texts",
       {mods_toml(id_line, {{"jei", "", "mandatory=true"}}), mods_toml(id_line, {{"jei", "", "mandatory=true"}})},
       {{"jei"}, "m", ModSide::undetermined}},
      {"single-quoted first modId",
       {mods_toml("  modId='first'\nmodId=\"later\"", {}), mods_toml("modId = \"second\"", {})},
       {{}, "second", ModSide::undetermined}},
      {"only the first modId line counts",
       {mods_toml("modIdentity=\"x\"\nmodId=\"later\"", {})},
       {{}, std::nullopt, ModSide::undetermined}},
      {"any table ends a section",
       {"modId=\"m\"\n[[dependencies.m]]\nmodId=\"x\"\n[[mods]]\nmandatory=true\n"},
       {{}, "m", ModSide::undetermined}},
      {"a section without an id", {"[[dependencies.m]]\nmodid=\"x\"\nmandatory=true\n"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mod_metadata(std::nullopt, c.texts), c.info) << c.name;
  EXPECT_EQ(parse_mod_metadata(std::nullopt, {}), ModJarInfo{});
}

TEST(TomlQuotedValue, FindsTheFirstOccurrenceFollowedByEqualsAndAQuote) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"modId=\"jei\"", "modId", "jei"},
      {"modId \t= \u00a0\"jei\" # comment", "modId", "jei"},
      {"modId='jei'", "modId", std::nullopt},
      {"modIds=\"x\" modId=\"y\"", "modId", "y"},
      {"modId=\"a\\\"b\"", "modId", "a\\"},
      {"modId=\"unclosed", "modId", std::nullopt},
      {"modid=\"x\"", "modId", std::nullopt},
      {"modId=\"\"", "modId", ""},
      {"side=\nmodId=\"x\"", "side", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(toml_quoted_value(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace vantrel::core::minecraft
