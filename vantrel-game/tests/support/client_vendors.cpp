#include "support/client_vendors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json/write.hpp"
#include "core/minecraft/library_path.hpp"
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

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  write_zip(dir / "archive.zip", entries);
  return read_file(dir / "archive.zip");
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

}  // namespace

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
  Value objects = Value::object();
  for (int i = 0; i < 3; ++i) {
    const std::string bytes = fmt::format("sound {}", i);
    const std::string hash = sha1_hex(bytes);
    vendors.serve(vendor_host::mojang_resources, fmt::format("/{}/{}", hash.substr(0, 2), hash), bytes);
    objects[fmt::format("minecraft/sounds/{}.ogg", i)] = {{"hash", hash}, {"size", bytes.size()}};
  }
  vendors.serve_json(vendor_host::mojang_meta, "/v1/packages/indexes/5.json", compact(Value{{"objects", objects}}));

  publish_manifest({{"1.20.1", publish_vanilla(vanilla_record())}});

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
                {{"name", "org.ow2.asm:asm:9.6"}, {"url", fabric_maven}}}}});
  }
  vendors.serve(vendor_host::fabric_maven, "/org/ow2/asm/asm/9.6/asm-9.6.jar", "asm 9.6");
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
  const Value install_profile = {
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
       {{{"sides", {"client"}}, {"jar", spec.processor_jar}, {"classpath", Value::array()}, {"args", spec.client_args}},
        {{"sides", {"server"}},
         {"jar", spec.processor_jar},
         {"args", {"--output", "[com.example:server-ran:1.0@txt]"}}}}},
      {"libraries", {artifact_library(vendors, "com.example:fake-processor:1.0", kProcessorPath, processor_jar())}},
  };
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
    case PublishedSha1::right:
      published = sha1_hex(bytes) + "  " + path.substr(path.rfind('/') + 1) + "\n";
      break;
    case PublishedSha1::wrong:
      published = std::string(40, '0');
      break;
    case PublishedSha1::missing:
      status = 404;
      break;
    case PublishedSha1::server_error:
      status = 500;
      break;
    case PublishedSha1::not_a_digest:
      published = "not a digest\n";
      break;
  }
  vendors.http().route(path + ".sha1", [status, published](const FixtureRequest&) {
    return FixtureReply::text(status, status == 200 ? published : "no");
  });
  return vendors.serve(vendor_host::forge, path, bytes);
}

std::string ClientVendors::meta_address() const { return vendors.url(vendor_host::modrinth_meta, ""); }

}  // namespace vantrel::test
