#include "support/client_vendors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json/write.hpp"
#include "core/minecraft/library_path.hpp"
#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr std::string_view kProcessorPath = "/com/example/fake-processor/1.0/fake-processor-1.0.jar";

std::string compact(const Value& value) { return core::json::write_compact(value); }

const std::string& processor_class() {
  static std::once_flag once;
  static std::string bytes;
  std::call_once(once, [] {
    TempDir dir;
    const std::string command =
        "javac -d '" + dir.path().string() + "' '" + std::string(VANTREL_TEST_DATA) + "/minecraft/FakeProcessor.java'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("javac failed for FakeProcessor");
    bytes = read_file(dir / "FakeProcessor.class");
  });
  return bytes;
}

// A library entry whose artifact lies at `path` of the libraries host.
Value artifact_library(const MinecraftVendorsFixture& vendors, std::string_view name, std::string_view path,
                       const std::string& bytes) {
  return Value{{"name", std::string(name)},
               {"downloads",
                {{"artifact",
                  {{"path", std::string(path.substr(1))},
                   {"sha1", sha1_hex(bytes)},
                   {"size", bytes.size()},
                   {"url", vendors.url(vendor_host::mojang_libraries, path)}}}}}};
}

// The game argument line of the old versions, as their records write it.
constexpr std::string_view kLegacyGameArguments =
    "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
    "${game_assets} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
    "--userType ${user_type}";

// The index of the published sounds, with the layout's own key.
std::string asset_index_text(AssetLayout layout) {
  Value objects = Value::object();
  for (const PublishedAsset& asset : ClientVendors::assets()) {
    objects[asset.name] = {{"hash", asset.hash}, {"size", asset.bytes.size()}};
  }
  Value index = {{"objects", objects}};
  if (layout == AssetLayout::virtual_folder) index["virtual"] = true;
  if (layout == AssetLayout::resources) index["map_to_resources"] = true;
  return compact(index);
}

}  // namespace

const std::vector<PublishedAsset>& ClientVendors::assets() {
  static const std::vector<PublishedAsset> sounds = [] {
    std::vector<PublishedAsset> made;
    for (int i = 0; i < 3; ++i) {
      const std::string bytes = fmt::format("sound {}", i);
      made.push_back(PublishedAsset{fmt::format("minecraft/sounds/{}.ogg", i), bytes, sha1_hex(bytes)});
    }
    return made;
  }();
  return sounds;
}

std::string ClientVendors::processor_jar() {
  static const std::string jar = zip_bytes({
      ZipEntry::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: FakeProcessor\r\n\r\n"),
      ZipEntry::file("FakeProcessor.class", processor_class()),
  });
  return jar;
}

ClientVendors::ClientVendors() {
  vendors.serve(vendor_host::mojang_libraries, kProcessorPath, processor_jar());
  vendors.serve(vendor_host::mojang_libraries, "/org/ow2/asm/asm/9.5/asm-9.5.jar", "asm 9.5");
  vendors.serve(vendor_host::mojang_libraries, "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "lwjgl 3.3.1");
  vendors.serve(vendor_host::mojang_data, "/v1/objects/client-1.20.1.jar", "client jar 1.20.1");
  vendors.serve(vendor_host::mojang_meta, "/v1/packages/log/client-1.12.xml", "<Configuration/>");
  for (const PublishedAsset& asset : assets()) {
    vendors.serve(vendor_host::mojang_resources, fmt::format("/{}/{}", asset.hash.substr(0, 2), asset.hash),
                  asset.bytes);
  }
  vendors.serve_json(vendor_host::mojang_meta, "/v1/packages/indexes/5.json", asset_index_text(AssetLayout::objects));

  publish_version(vanilla_record());

  // Fabric: the builds of every version, the newest not yet stable.
  const std::string fabric_maven = vendors.url(vendor_host::fabric_maven, "/");
  for (std::string build : {"0.15.11", "0.16.0"}) {
    const std::string loader_path = fmt::format("/net/fabricmc/fabric-loader/{0}/fabric-loader-{0}.jar", build);
    vendors.serve(vendor_host::fabric_maven, loader_path, "fabric loader " + build);
    publish_profile(
        fmt::format("/fabric/v0/versions/loader/{}.json", build),
        Value{{"id", fmt::format("fabric-loader-{}-${{modrinth.gameVersion}}", build)},
              {"inheritsFrom", "${modrinth.gameVersion}"},
              {"type", "release"},
              {"releaseTime", "2024-05-22T15:53:19+0000"},
              {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
              {"arguments", {{"game", Value::array()}, {"jvm", {"-DFabricMcEmu= net.minecraft.client.main.Main "}}}},
              {"libraries",
               {{{"name", fmt::format("net.fabricmc:fabric-loader:{}", build)}, {"url", fabric_maven}},
                {{"name", "org.ow2.asm:asm:9.6"}, {"url", fabric_maven}},
                {{"name", "org.lwjgl:lwjgl:3.3.3"}, {"url", fabric_maven}}}}});
  }
  vendors.serve(vendor_host::fabric_maven, "/org/ow2/asm/asm/9.6/asm-9.6.jar", "asm 9.6");
  vendors.serve(vendor_host::fabric_maven, "/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", "lwjgl 3.3.3");
  publish_loader_manifest("fabric", Value{{"gameVersions",
                                           {{{"id", "${modrinth.gameVersion}"},
                                             {"stable", true},
                                             {"loaders",
                                              {{{"id", "0.16.0"},
                                                {"url", meta_address() + "/fabric/v0/versions/loader/0.16.0.json"},
                                                {"stable", false}},
                                               {{"id", "0.15.11"},
                                                {"url", meta_address() + "/fabric/v0/versions/loader/0.15.11.json"},
                                                {"stable", true}}}}}}}});
}

Value ClientVendors::vanilla_record() const {
  const std::string index = compact(Value{{"objects", Value::object()}});
  Value record = {
      {"id", "1.20.1"},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"releaseTime", "2023-06-12T13:25:51+00:00"},
      {"time", "2023-06-12T13:25:51+00:00"},
      {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
      {"downloads",
       {{"client",
         {{"sha1", sha1_hex("client jar 1.20.1")},
          {"size", 17},
          {"url", vendors.url(vendor_host::mojang_data, "/v1/objects/client-1.20.1.jar")}}}}},
      {"assetIndex", {{"id", "5"}, {"url", vendors.url(vendor_host::mojang_meta, "/v1/packages/indexes/5.json")}}},
      {"assets", "5"},
      {"logging",
       {{"client",
         {{"argument", "-Dlog4j.configurationFile=${path}"},
          {"file",
           {{"id", "client-1.12.xml"},
            {"sha1", sha1_hex("<Configuration/>")},
            {"url", vendors.url(vendor_host::mojang_meta, "/v1/packages/log/client-1.12.xml")}}},
          {"type", "log4j2-xml"}}}}},
      {"arguments",
       {{"game", {"--username", "${auth_player_name}", "--version", "${version_name}"}},
        {"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}}}},
      {"libraries",
       {artifact_library(vendors, "org.ow2.asm:asm:9.5", "/org/ow2/asm/asm/9.5/asm-9.5.jar", "asm 9.5"),
        artifact_library(vendors, "org.lwjgl:lwjgl:3.3.1", "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "lwjgl 3.3.1")}},
  };
  return record;
}

Value ClientVendors::publish_modern_version(std::string_view id) {
  const std::string client_jar = fmt::format("client jar {}", id);
  const std::string client_path = fmt::format("/v1/objects/client-{}.jar", id);
  vendors.serve(vendor_host::mojang_data, client_path, client_jar);
  Value record = vanilla_record();
  record["id"] = std::string(id);
  record["releaseTime"] = "2023-12-07T12:56:20+00:00";
  record["time"] = "2023-12-07T12:56:20+00:00";
  record["downloads"]["client"] = {{"sha1", sha1_hex(client_jar)},
                                   {"size", client_jar.size()},
                                   {"url", vendors.url(vendor_host::mojang_data, client_path)}};
  const std::string natives_path = "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar";
  vendors.serve(vendor_host::mojang_libraries, natives_path, "lwjgl natives 3.3.1");
  Value natives = artifact_library(vendors, "org.lwjgl:lwjgl:3.3.1:natives-linux", natives_path, "lwjgl natives 3.3.1");
  natives["rules"] = {{{"action", "allow"}, {"os", {{"name", "linux"}}}}};
  record["libraries"].push_back(std::move(natives));
  publish_version(record);
  return record;
}

void ClientVendors::publish_version(const Value& record) {
  const std::string id = record.at("id").get<std::string>();
  listed_.emplace_back(id, publish_vanilla(record));
  publish_manifest(listed_);
}

Value ClientVendors::publish_legacy_version(std::string_view id, std::string_view asset_index, AssetLayout layout) {
  const std::string client_jar = fmt::format("client jar {}", id);
  const std::string client_path = fmt::format("/v1/objects/client-{}.jar", id);
  vendors.serve(vendor_host::mojang_data, client_path, client_jar);
  const std::string index_text = asset_index_text(layout);
  const std::string index_url = vendors.serve_json(
      vendor_host::mojang_meta, fmt::format("/v1/packages/indexes/{}.json", asset_index), index_text);
  vendors.serve(vendor_host::mojang_libraries, "/org/lwjgl/lwjgl/lwjgl/2.9.4/lwjgl-2.9.4.jar", "lwjgl 2.9.4");
  const std::string natives_path = "/org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar";
  // Made once: every old version lists the same natives jar, whose digest must not change
  // with the time it was zipped.
  static const std::string natives = zip_bytes({ZipEntry::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"),
                                                ZipEntry::file("liblwjgl.so", "lwjgl 2 native code")});
  Value natives_library = {{"name", "org.lwjgl.lwjgl:lwjgl-platform:2.9.4"},
                           {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows"}}},
                           {"extract", {{"exclude", {"META-INF/"}}}},
                           {"downloads",
                            {{"classifiers",
                              {{"natives-linux",
                                {{"path", natives_path.substr(1)},
                                 {"sha1", sha1_hex(natives)},
                                 {"size", natives.size()},
                                 {"url", vendors.serve(vendor_host::mojang_libraries, natives_path, natives)}}}}}}}};
  Value record = {
      {"id", std::string(id)},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"releaseTime", "2017-09-18T08:39:46+00:00"},
      {"time", "2017-09-18T08:39:46+00:00"},
      {"minecraftArguments", std::string(kLegacyGameArguments)},
      {"downloads",
       {{"client",
         {{"sha1", sha1_hex(client_jar)},
          {"size", client_jar.size()},
          {"url", vendors.url(vendor_host::mojang_data, client_path)}}}}},
      {"assetIndex", {{"id", std::string(asset_index)}, {"sha1", sha1_hex(index_text)}, {"url", index_url}}},
      {"assets", std::string(asset_index)},
      {"libraries",
       {artifact_library(vendors, "org.ow2.asm:asm:9.5", "/org/ow2/asm/asm/9.5/asm-9.5.jar", "asm 9.5"),
        artifact_library(vendors, "org.lwjgl.lwjgl:lwjgl:2.9.4", "/org/lwjgl/lwjgl/lwjgl/2.9.4/lwjgl-2.9.4.jar",
                         "lwjgl 2.9.4"),
        natives_library}},
  };
  publish_version(record);
  return record;
}

void ClientVendors::publish_forge_profiles() {
  publish_forge_versions({"1.12.2-14.23.5.2859", "1.20.4-49.0.0"});
  const std::string forge_maven = vendors.url(vendor_host::forge, "/");
  vendors.serve(vendor_host::forge, "/net/minecraftforge/forge/1.20.4-49.0.0/forge-1.20.4-49.0.0-universal.jar",
                "forge 49.0.0");
  vendors.serve(vendor_host::forge, "/net/minecraftforge/forge/1.12.2-14.23.5.2859/forge-1.12.2-14.23.5.2859.jar",
                "forge 14.23.5.2859");
  vendors.serve(vendor_host::forge, "/net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar", "launchwrapper 1.12");
  const std::string modern = publish_profile(
      "/forge/v0/versions/1.20.4-49.0.0.json",
      Value{{"id", "1.20.4-forge-49.0.0"},
            {"inheritsFrom", "1.20.4"},
            {"type", "release"},
            {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
            {"arguments",
             {{"game", {"--launchTarget", "forgeclient"}}, {"jvm", {"-DlibraryDirectory=${library_directory}"}}}},
            {"libraries",
             {{{"name", "net.minecraftforge:forge:1.20.4-49.0.0:universal"}, {"url", forge_maven}},
              {{"name", "org.lwjgl:lwjgl:3.3.3"}, {"url", vendors.url(vendor_host::fabric_maven, "/")}}}}});
  const std::string legacy = publish_profile(
      "/forge/v0/versions/1.12.2-14.23.5.2859.json",
      Value{{"id", "1.12.2-forge-14.23.5.2859"},
            {"inheritsFrom", "1.12.2"},
            {"type", "release"},
            {"mainClass", "net.minecraft.launchwrapper.Launch"},
            {"minecraftArguments",
             fmt::format("{} --tweakClass net.minecraftforge.fml.common.launcher.FMLTweaker", kLegacyGameArguments)},
            {"libraries",
             {{{"name", "net.minecraftforge:forge:1.12.2-14.23.5.2859"}, {"url", forge_maven}},
              {{"name", "net.minecraft:launchwrapper:1.12"}, {"url", forge_maven}}}}});
  auto entry = [](std::string_view game, std::string_view build, const std::string& url) {
    return Value{{"id", std::string(game)},
                 {"loaders", {{{"id", std::string(build)}, {"url", url}, {"stable", true}}}}};
  };
  publish_loader_manifest(
      "forge", Value{{"gameVersions", {entry("1.20.4", "49.0.0", modern), entry("1.12.2", "14.23.5.2859", legacy)}}});
}

game::minecraft_client::ClientInstallOptions ClientVendors::options(const fs::path& base, std::string game_version,
                                                                    std::string loader,
                                                                    std::optional<std::string> loader_version,
                                                                    std::optional<fs::path> runtime) const {
  game::minecraft_client::ClientInstallOptions options;
  options.baseDir = base;
  options.gameVersion = std::move(game_version);
  options.loader = std::move(loader);
  options.platform = {"linux", "amd64", ":", "64"};
  options.metaBaseUrl = meta_address();
  options.loaderVersion = std::move(loader_version);
  options.runtimeDir = std::move(runtime);
  if (options.runtimeDir) options.java = "/usr/bin/java";
  return options;
}

void ClientVendors::publish_manifest(const std::vector<std::pair<std::string, std::string>>& entries) {
  Value versions = Value::array();
  for (const auto& [id, url] : entries) versions.push_back({{"id", id}, {"type", "release"}, {"url", url}});
  vendors.serve_json(vendor_host::modrinth_meta, "/minecraft/v0/manifest.json",
                     compact(Value{{"latest", {{"release", "1.20.1"}}}, {"versions", versions}}));
}

std::string ClientVendors::publish_vanilla(const Value& record) {
  return vendors.serve_json(vendor_host::mojang_meta,
                            fmt::format("/v1/packages/client-{}.json", record.at("id").get<std::string>()),
                            compact(record));
}

void ClientVendors::publish_loader_manifest(std::string_view folder, const Value& manifest) {
  vendors.serve_json(vendor_host::modrinth_meta, fmt::format("/{}/v0/manifest.json", folder), compact(manifest));
}

std::string ClientVendors::publish_profile(std::string_view path, const Value& profile) {
  return vendors.serve_json(vendor_host::modrinth_meta, path, compact(profile));
}

void ClientVendors::publish_forge_versions(const std::vector<std::string>& versions) {
  vendors.publish_maven_metadata("forge", versions);
}

std::string ClientVendors::forge_installer_path(std::string_view version) {
  return fmt::format("/net/minecraftforge/forge/{0}/forge-{0}-installer.jar", version);
}

std::string ClientVendors::forge_installer_jar(const ForgeInstallerSpec& spec) const {
  const std::string made_path = core::minecraft::library_artifact_path(spec.made);
  Value install_profile = {
      {"spec", 1},
      {"profile", "forge"},
      {"version", "1.20.1-forge-47.2.0"},
      {"json", "/version.json"},
      {"path", nullptr},
      {"minecraft", "1.20.1"},
      {"data",
       {{"BINPATCH", {{"client", "/data/client.lzma"}, {"server", "/data/server.lzma"}}},
        {"MADE", {{"client", "[" + spec.made_target.value_or(spec.made) + "]"}, {"server", "''"}}}}},
      {"processors",
       {{{"sides", {"client"}},
         {"jar", spec.processor_jar},
         {"classpath", Value::array()},
         {"args", spec.client_args},
         {"outputs", spec.client_outputs}},
        {{"sides", {"server"}},
         {"jar", spec.processor_jar},
         {"args", {"--output", "[com.example:server-ran:1.0@txt]"}}}}},
      {"libraries", {artifact_library(vendors, "com.example:fake-processor:1.0", kProcessorPath, processor_jar())}},
  };
  if (spec.client_outputs.is_null()) install_profile["processors"][0].erase("outputs");
  for (const auto& [key, value] : spec.extra_data.items()) install_profile["data"][key] = value;
  const Value version_json = {
      {"_comment", {"Made by the tests"}},
      {"id", "1.20.1-forge-47.2.0"},
      {"inheritsFrom", "1.20.1"},
      {"type", "release"},
      {"releaseTime", "2023-10-01T00:00:00+00:00"},
      {"time", "2023-10-01T00:00:00+00:00"},
      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      {"arguments", {{"game", {"--launchTarget", "forgeclient"}}, {"jvm", Value::array()}}},
      {"libraries",
       {{{"name", spec.made},
         {"downloads",
          {{"artifact",
            {{"path", made_path},
             {"sha1", ""},
             {"size", 0},
             {"url", vendors.url(vendor_host::mojang_libraries, "/" + made_path)}}}}}}}},
  };
  std::vector<ZipEntry> entries{
      ZipEntry::file("META-INF/MANIFEST.MF",
                     "Manifest-Version: 1.0\r\nMain-Class: net.minecraftforge.installer.SimpleInstaller\r\n"),
      ZipEntry::file("install_profile.json", compact(install_profile)),
      ZipEntry::file("version.json", compact(version_json)),
      ZipEntry::file("data/client.lzma", "binary patches for the client"),
      ZipEntry::file("data/server.lzma", "binary patches for the server"),
  };
  entries.insert(entries.end(), spec.extra_entries.begin(), spec.extra_entries.end());
  return zip_bytes(entries);
}

std::string ClientVendors::publish_forge_installer(const ForgeInstallerSpec& spec, PublishedSha1 sha1) {
  const std::string bytes = forge_installer_jar(spec);
  const std::string path = forge_installer_path(spec.version);
  std::string published;
  int status = 200;
  switch (sha1) {
    case PublishedSha1::right: published = sha1_hex(bytes) + "  " + path.substr(path.rfind('/') + 1) + "\n"; break;
    case PublishedSha1::wrong: published = std::string(40, '0'); break;
    case PublishedSha1::missing: status = 404; break;
    case PublishedSha1::server_error: status = 500; break;
    case PublishedSha1::not_a_digest: published = "not a digest\n"; break;
  }
  vendors.http().route(path + ".sha1", [status, published](const FixtureRequest&) {
    return FixtureReply::text(status, status == 200 ? published : "no");
  });
  return vendors.serve(vendor_host::forge, path, bytes);
}

std::string ClientVendors::meta_address() const { return vendors.url(vendor_host::modrinth_meta, ""); }

}  // namespace vantrel::test
