#include "game/minecraft/client/installed_version.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/forge_installer.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/loader_merge.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace mc = core::minecraft;
namespace json = core::json;

const std::filesystem::path kMetadata =
    std::filesystem::path(VANTREL_SOURCE_ROOT) / "vantrel-core" / "tests" / "data" / "minecraft";

std::string outcome(std::string_view bytes) {
  auto v = parse_version_info(bytes);
  return v ? "(read)" : v.error().text();
}

// The documents of launcher metadata that read as a version record.
std::vector<std::string> metadata_documents() {
  std::vector<std::string> documents;
  for (const auto& entry : std::filesystem::directory_iterator(kMetadata)) {
    if (entry.path().extension() == ".json") documents.push_back(test::read_file(entry.path()));
  }
  std::ifstream lines(kMetadata / "corpus.jsonl");
  for (std::string line; std::getline(lines, line);) documents.push_back(line);
  return documents;
}

TEST(InstalledVersion, WritesTheOneLineFormByteForByte) {
  const std::string example =
      R"({"id":"1.20.1","type":"release","mainClass":"","releaseTime":"","time":"","libraries":[{"name":"g:a:1",)"
      R"("downloads":{"artifact":{"sha1":"0a","size":3,"url":"u"}},"include_in_classpath":true}],)"
      R"("arguments":{"jvm":["-Xss1M"]},"assets":"5"})";
  mc::VersionInfo record;
  record.id = "1.20.1";
  record.type = "release";
  mc::Library library;
  library.name = "g:a:1";
  library.downloads = mc::LibraryDownloads{mc::Download{std::nullopt, "0a", 3, "u"}, std::nullopt};
  record.libraries.push_back(library);
  record.arguments = mc::Arguments{{}, {mc::Argument{mc::Argument::Plain{"-Xss1M"}}}};
  record.extra.emplace("assets", json::Box(json::Value("5")));
  EXPECT_EQ(write_version_info_json(record), example);
  EXPECT_EQ(parse_version_info(example), record);

  mc::VersionInfo bare;
  bare.id = "x";
  bare.type = "t";
  EXPECT_EQ(write_version_info_json(bare),
            R"({"id":"x","type":"t","mainClass":"","releaseTime":"","time":"","libraries":[]})");
}

TEST(InstalledVersion, WrittenFormsOfPresentAndAbsentParts) {
  struct Case {
    const char* what;
    const char* read;   // a version object's members after "id" and "type"
    const char* wrote;  // what follows "libraries"
  };
  const Case cases[] = {
      {"two empty argument lists", R"("arguments":{})", R"(,"arguments":{})"},
      {"jvm alone", R"("arguments":{"jvm":["-x"],"game":[]})", R"(,"arguments":{"jvm":["-x"]})"},
      {"null arguments and logging", R"("arguments":null,"logging":null,"minecraftArguments":null)", ""},
      {"kept values in model order, then other keys by byte",
       R"("processors":[1e16],"javaVersion":{},"assets":"5","Zeta":1,"downloads":{"url":1,"id":2},)"
       R"("data":{"b":0.00001,"a":1e-6},"assetIndex":0.5,"minecraftArguments":"--a")",
       R"(,"minecraftArguments":"--a","assetIndex":0.5,"data":{"a":1e-6,"b":0.00001},"processors":[1e+16],)"
       R"("Zeta":1,"assets":"5","downloads":{"id":2,"url":1},"javaVersion":{})"},
      {"kept numbers", R"("x":[0.0,1.0,0.5,0.00001,1e-6,1e+16,1.5e-7,18446744073709551615])",
       R"(,"x":[0.0,1.0,0.5,0.00001,1e-6,1e+16,1.5e-7,18446744073709551615])"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"i","type":"t",)") + c.read + "}";
    auto record = parse_version_info(text);
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error().text();
    std::string expected =
        std::string(R"({"id":"i","type":"t","mainClass":"","releaseTime":"","time":"","libraries":[])") + c.wrote + "}";
    EXPECT_EQ(write_version_info_json(*record), expected) << c.what;
  }

  // Texts are escaped only where JSON requires it.
  mc::VersionInfo escaped;
  escaped.id = "\"\\\t\n\x01/\xC3\xA9";
  escaped.type = "bad \xFF byte";
  EXPECT_EQ(write_version_info_json(escaped).substr(0, 46),
            "{\"id\":\"\\\"\\\\\\t\\n\\u0001/\xC3\xA9\",\"type\":\"bad \xFF byte\",");
}

TEST(InstalledVersion, LibraryObjectsInTheirMemberOrder) {
  auto record = parse_version_info(R"({"id":"i","type":"t","libraries":[
    {"url":"https://m/","rules":[{"action":"allow","os":{"name":"linux"}}],"name":"g:a:1","Name":"n",
     "natives":{"windows":"natives-windows-${arch}","linux":"natives-linux"},"include_in_classpath":false,
     "downloads":{"classifiers":{"z":{"url":"u","sha1":"s","size":1},"natives-linux":{"sha1":"s","url":"u","path":"p"}},
                  "artifact":{"sha1":"a","url":"b","size":0}}},
    {"name":"g:b:2","downloads":{},"natives":{},"rules":[]}]})");
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(
      write_version_info_json(*record),
      R"({"id":"i","type":"t","mainClass":"","releaseTime":"","time":"","libraries":[)"
      R"({"name":"g:a:1","downloads":{"artifact":{"sha1":"a","size":0,"url":"b"},"classifiers":{)"
      R"("natives-linux":{"path":"p","sha1":"s","size":0,"url":"u"},"z":{"sha1":"s","size":1,"url":"u"}}},)"
      R"("natives":{"linux":"natives-linux","windows":"natives-windows-${arch}"},)"
      R"("rules":[{"action":"allow","os":{"name":"linux"}}],"include_in_classpath":false,"Name":"n","url":"https://m/"},)"
      R"({"name":"g:b:2","downloads":{},"natives":{},"rules":[],"include_in_classpath":true}]})");
}

TEST(InstalledVersion, WriteReadWriteGivesTheSameBytesOverTheMetadata) {
  std::size_t versions = 0;
  for (const auto& document : metadata_documents()) {
    auto read = mc::version_info_from_value(*json::parse_value(document));
    if (!read) continue;
    ++versions;
    const std::string written = write_version_info_json(*read);
    auto again = parse_version_info(written);
    ASSERT_TRUE(again.has_value()) << again.error().text() << "\n" << written;
    EXPECT_EQ(*again, *read) << written;
    EXPECT_EQ(write_version_info_json(*again), written);
    // An indented copy of the same document reads to the same record.
    EXPECT_EQ(parse_version_info(document), *read) << document;
  }
  EXPECT_GE(versions, 20u);
}

TEST(InstalledVersion, WhatReadsAndWhatFails) {
  const std::string file = R"({"id":"x","type":"t"})";
  const std::string nested_126 = R"({"a":)" + std::string(125, '[') + std::string(125, ']') + "}";
  const std::string nested_127 = R"({"id":"x","type":"t","a":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string nested_128 = R"({"id":"x","type":"t","a":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {file, "(read)"},
      {file + "\n", "(read)"},
      {file + " \t\r\n \t", "(read)"},
      {"\n  " + file, "(read)"},
      {file + " x", "trailing characters at line 1 column 23"},
      {file + "\n}", "trailing characters at line 2 column 1"},
      {"\xEF\xBB\xBF" + file, "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {nested_127, "(read)"},
      {nested_128, "recursion limit exceeded at line 1 column 152"},
      {nested_126, "missing field `id` at line 1 column 256"},
      {R"({"id":"x","type":"t","id":"y"})", "duplicate field `id` at line 1 column 25"},
      {R"({"type":"t"} x)", "missing field `id` at line 1 column 12"},
      {R"([] x)", "invalid type: sequence, expected struct VersionInfo at line 1 column 1"},
      {R"({"id":"x","type":"t","libraries":[{"name":"a","name":"b"}]})", "duplicate field `name` at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.outcome) << c.bytes.substr(0, 60);

  auto twice = parse_version_info(R"({"id":"x","type":"t","assets":"1","logging":null,"assets":"2"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(json::write_compact(twice->extra.at("assets").get()), "\"2\"");
  EXPECT_FALSE(twice->logging.has_value());
  EXPECT_EQ(write_version_info_json(*twice),
            R"({"id":"x","type":"t","mainClass":"","releaseTime":"","time":"","libraries":[],"assets":"2"})");
}

// Entries of a real jar, read the way the launcher reads them.
std::optional<std::string> read_jar_entry(const std::filesystem::path& jar, std::string_view name) {
  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::nullopt;
  std::optional<std::string> content;
  zip_stat_t stat;
  if (zip_stat(archive, std::string(name).c_str(), 0, &stat) == 0) {
    if (zip_file_t* file = zip_fopen(archive, std::string(name).c_str(), 0); file != nullptr) {
      std::string bytes(stat.size, '\0');
      if (zip_fread(file, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size())) content = bytes;
      zip_fclose(file);
    }
  }
  zip_close(archive);
  return content;
}

TEST(InstalledVersion, ForgeInstallerJarBecomesAStoredVersion) {
  test::TempDir dir;
  const std::string forge_version = "1.20.1-47.2.0";
  const std::string lzma_bytes("\x5d\x00\x00\x80\x00binpatch", 13);
  const auto jar = dir / "forge-1.20.1-47.2.0-installer.jar";
  const std::vector<test::ZipEntry> entries{
      test::ZipEntry::file("install_profile.json", R"({
        "spec": 1, "profile": "forge", "version": "1.20.1-forge-47.2.0", "json": "/version.json",
        "minecraft": "1.20.1",
        "data": {"MAPPINGS": {"client": "/data/mappings.client.txt", "server": "/data/mappings.server.txt"},
                 "BINPATCH": {"client": "/data/client.lzma", "server": "/data/server.lzma"},
                 "SIDE": {"client": "client", "server": "server"}},
        "processors": [{"sides": ["client"], "jar": "net.minecraftforge:binarypatcher:1.1.1",
                        "classpath": ["net.sf.jopt-simple:jopt-simple:5.0.4"],
                        "args": ["--clean", "{MC_SRG}", "--apply", "{BINPATCH}", "--ratio", 0.25]}],
        "libraries": [{"name": "net.minecraftforge:binarypatcher:1.1.1",
                       "downloads": {"artifact": {"path": "net/minecraftforge/binarypatcher/1.1.1/binarypatcher-1.1.1.jar",
                                                  "url": "https://maven.example/binarypatcher-1.1.1.jar",
                                                  "sha1": "b1", "size": 25000}}}]
      })"),
      test::ZipEntry::file("version.json", R"({
        "_comment": ["Please do not automate the download and installation of Forge."],
        "id": "1.20.1-forge-47.2.0", "time": "2023-09-13T03:47:17+00:00", "releaseTime": "2023-09-13T03:47:17+00:00",
        "inheritsFrom": "1.20.1", "type": "release", "logging": {},
        "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher",
        "arguments": {"game": ["--launchTarget", "forgeclient", "--fml.forgeVersion", "47.2.0"],
                      "jvm": ["-Djava.net.preferIPv6Addresses=system", "-DlibraryDirectory=${library_directory}"]},
        "libraries": [{"name": "net.minecraftforge:forge:1.20.1-47.2.0:universal",
                       "downloads": {"artifact": {"path": "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar",
                                                  "url": "", "sha1": "f0", "size": 2650000}}},
                      {"name": "org.ow2.asm:asm:9.5",
                       "downloads": {"artifact": {"path": "org/ow2/asm/asm/9.5/asm-9.5.jar",
                                                  "url": "https://maven.example/asm-9.5.jar", "sha1": "a9", "size": 122000}}}]
      })"),
      test::ZipEntry::file("data/client.lzma", lzma_bytes),
      test::ZipEntry::file("data/mappings.client.txt", "a -> b\n"),
  };
  test::write_zip(jar, entries);

  auto profile_text = read_jar_entry(jar, "install_profile.json");
  ASSERT_TRUE(profile_text.has_value());
  auto install_profile = json::parse_value(*profile_text);
  ASSERT_TRUE(install_profile.has_value());
  auto version_name = mc::installer_version_json_name(*install_profile, forge_version);
  ASSERT_TRUE(version_name.has_value()) << version_name.error();
  EXPECT_EQ(*version_name, "version.json");
  auto version_text = read_jar_entry(jar, *version_name);
  ASSERT_TRUE(version_text.has_value());
  auto merged = mc::merge_forge_version_json(*install_profile, *json::parse_value(*version_text), forge_version);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  ASSERT_EQ(merged->extracts.size(), 2u);

  const auto libraries_folder = dir / "libraries";
  for (const auto& extract : merged->extracts) {
    auto bytes = read_jar_entry(jar, extract.entry);
    ASSERT_TRUE(bytes.has_value()) << extract.entry;
    const auto target = libraries_folder / mc::library_artifact_path(extract.coordinate);
    std::filesystem::create_directories(target.parent_path());
    test::write_file(target, *bytes);
  }
  EXPECT_EQ(test::read_file(libraries_folder / "vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/"
                                               "forge-1.20.1-47.2.0-client.lzma"),
            lzma_bytes);

  auto vanilla = mc::version_info_from_value(*json::parse_value(test::read_file(kMetadata / "vanilla-1.20.1.json")));
  ASSERT_TRUE(vanilla.has_value());
  mc::VersionInfo stored = mc::merge_loader_profile(merged->profile, *vanilla, "1.20.1");
  stored.id = "1.20.1-forge-47.2.0";
  const std::string written = write_version_info_json(stored);
  const auto file = dir / "versions" / stored.id / (stored.id + ".json");
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, written);

  auto back = parse_version_info(test::read_file(file));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, stored);
  EXPECT_EQ(back->mainClass, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  ASSERT_TRUE(back->data.has_value());
  EXPECT_EQ(json::write_compact(back->data->get().at("BINPATCH")),
            R"({"client":"[vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma]",)"
            R"("server":"[vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma]"})");
  // The vanilla libraries, then Forge's own, the installer's and the two extracts.
  ASSERT_EQ(back->libraries.size(), vanilla->libraries.size() + 5);
  EXPECT_EQ(back->libraries.back().name, "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:mappings.client@txt");
  EXPECT_NE(written.find(R"("--ratio",0.25])"), std::string::npos);
}

mc::Library library_named(std::string name, bool on_classpath) {
  mc::Library library;
  library.name = std::move(name);
  library.include_in_classpath = on_classpath;
  return library;
}

TEST(LibrarySetConsistent, FailsOnlyForARepeatedLibraryWithNoCopyOnTheClasspath) {
  struct Case {
    std::string label;
    std::vector<mc::Library> libraries;
    bool consistent;
  };
  const std::vector<Case> cases{
      {"empty", {}, true},
      {"one copy off the classpath", {library_named("org.ow2.asm:asm:9.5", false)}, true},
      {"superseded copy",
       {library_named("org.ow2.asm:asm:9.6", true), library_named("org.ow2.asm:asm:9.5", false)},
       true},
      {"both copies off",
       {library_named("org.ow2.asm:asm:9.6", false), library_named("org.ow2.asm:asm:9.5", false)},
       false},
      {"classifiers share the key",
       {library_named("net.minecraftforge:forge:1.20.1-47.2.0:universal", false),
        library_named("net.minecraftforge:forge:1.20.1-47.2.0:client", false)},
       false},
      {"a name without a colon is its own key", {library_named("plain", false), library_named("plain", false)}, false},
      {"other groups do not matter",
       {library_named("a:x:1", false), library_named("b:x:1", false), library_named("a:y:1", false)},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(library_set_consistent(c.libraries), c.consistent) << c.label;
}

TEST(SaveVersionInfo, StoresTheRecordUnderItsIdAndIgnoresFailures) {
  test::TempDir dir;
  mc::VersionInfo version;
  version.id = "1.20.1";
  version.type = "release";
  save_version_info(dir.path(), "1.20.1", version);
  EXPECT_EQ(test::read_file(dir / "versions/1.20.1/1.20.1.json"), write_version_info_json(version));

  // A file where the versions folder should be: nothing is written and nothing is said.
  test::TempDir blocked;
  test::write_file(blocked / "versions", "not a folder");
  save_version_info(blocked.path(), "1.20.1", version);
  EXPECT_EQ(test::read_file(blocked / "versions"), "not a folder");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
