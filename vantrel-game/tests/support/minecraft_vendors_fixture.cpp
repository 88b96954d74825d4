#include "support/minecraft_vendors_fixture.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/digest/sha1.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& vendor_names() {
  static const std::vector<std::string> names{
      std::string(vendor_host::mojang_meta),     std::string(vendor_host::mojang_data),
      std::string(vendor_host::paper),           std::string(vendor_host::paper_data),
      std::string(vendor_host::forge),           std::string(vendor_host::neoforge),
      std::string(vendor_host::fabric_meta),     std::string(vendor_host::fabric_maven),
      std::string(vendor_host::quilt_meta),      std::string(vendor_host::quilt_maven),
      std::string(vendor_host::product_api),     std::string(vendor_host::elsewhere),
      std::string(vendor_host::modrinth_meta),   std::string(vendor_host::mojang_libraries),
      std::string(vendor_host::mojang_resources)};
  return names;
}

// One CA for the test process: key generation is not free.
const TestCa& vendor_ca() {
  static const TestCa ca = make_test_ca(vendor_names());
  return ca;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The stand-in installer's class file, compiled once per test process with the real javac.
const std::string& installer_class() {
  static std::once_flag once;
  static std::string bytes;
  std::call_once(once, [] {
    TempDir dir;
    const std::string command = "javac -d '" + dir.path().string() + "' '" + std::string(VANTREL_TEST_DATA) +
                                "/minecraft/FakeLoaderInstaller.java'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("javac failed for FakeLoaderInstaller");
    bytes = read_file(dir / "FakeLoaderInstaller.class");
  });
  return bytes;
}

FixtureHandler serve_bytes(std::string bytes) {
  auto body = std::make_shared<FixtureBody>(FixtureBody::text(std::move(bytes)));
  return [body](const FixtureRequest& request) { return ranged_reply(*body, request); };
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return core::digest::sha1_digest(bytes); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

void use_minecraft_vendors_at(std::uint16_t port, const std::string& root_pem) {
  supervisor::http::use_test_network(supervisor::http::TestNetwork{root_pem, vendor_names()});
  auto service = [port](std::string_view host, std::vector<std::string_view> download_hosts) {
    supervisor::VendorService s;
    s.address = fmt::format("https://{}:{}", host, port);
    for (std::string_view h : download_hosts) s.download_hosts.push_back(fmt::format("{}:{}", h, port));
    return s;
  };
  supervisor::MinecraftVendors vendors;
  vendors.mojang = service(vendor_host::mojang_meta, {vendor_host::mojang_meta, vendor_host::mojang_data});
  vendors.paper = service(vendor_host::paper, {vendor_host::paper, vendor_host::paper_data});
  vendors.forge = service(vendor_host::forge, {vendor_host::forge});
  vendors.neoforge = service(vendor_host::neoforge, {vendor_host::neoforge});
  vendors.fabric = service(vendor_host::fabric_meta, {vendor_host::fabric_meta, vendor_host::fabric_maven});
  vendors.quilt = service(vendor_host::quilt_meta, {vendor_host::quilt_meta, vendor_host::quilt_maven});
  vendors.modrinth_launcher_meta = service(vendor_host::modrinth_meta, {vendor_host::modrinth_meta});
  vendors.mojang_libraries = fmt::format("https://{}:{}/", vendor_host::mojang_libraries, port);
  vendors.mojang_resources = fmt::format("https://{}:{}", vendor_host::mojang_resources, port);
  supervisor::set_minecraft_vendors(std::move(vendors));
}

const std::string& MinecraftVendorsFixture::root_pem() { return vendor_ca().root_pem; }

MinecraftVendorsFixture::MinecraftVendorsFixture() : http_(vendor_ca().server) {
  use_minecraft_vendors_at(http_.port(), vendor_ca().root_pem);
}

MinecraftVendorsFixture::~MinecraftVendorsFixture() {
  supervisor::set_minecraft_vendors({});
  supervisor::http::use_test_network(std::nullopt);
}

std::string MinecraftVendorsFixture::url(std::string_view host, std::string_view path) const {
  return http_.url(path, host);
}

std::string MinecraftVendorsFixture::server_jar_path(const PublishedVersion& version) {
  return fmt::format("/v1/objects/{}/server.jar", sha1_hex(version.server_jar));
}

void MinecraftVendorsFixture::publish_minecraft(const std::vector<PublishedVersion>& versions,
                                                std::string_view latest) {
  std::string entries;
  for (const PublishedVersion& v : versions) {
    const std::string document_path = fmt::format("/v1/packages/{}.json", v.id);
    if (!entries.empty()) entries += ",";
    entries += fmt::format(R"({{"id":"{}","type":"release","url":"{}","time":"2024-08-08T12:24:45+00:00"}})", v.id,
                           url(vendor_host::mojang_meta, document_path));
    std::string sha1 = sha1_hex(v.server_jar);
    if (v.upper_case_sha1) {
      for (char& c : sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string java =
        v.java_major ? fmt::format(R"("javaVersion":{{"component":"java-runtime","majorVersion":{}}},)", *v.java_major)
                     : "";
    const std::string document =
        fmt::format(R"({{"id":"{}",{}"downloads":{{"server":{{{}"size":{},"url":"{}"}}}},"type":"release"}})", v.id,
                    java, v.list_sha1 ? fmt::format(R"("sha1":"{}",)", sha1) : "", v.server_jar.size(),
                    url(vendor_host::mojang_data, server_jar_path(v)));
    http_.route(document_path,
                [document](const FixtureRequest&) { return FixtureReply::text(200, document, "application/json"); });
    http_.route(server_jar_path(v), serve_bytes(v.server_jar));
  }
  const std::string manifest =
      fmt::format(R"({{"latest":{{"release":"{}","snapshot":"24w33a"}},"versions":[{}]}})", latest, entries);
  http_.route("/mc/game/version_manifest.json",
              [manifest](const FixtureRequest&) { return FixtureReply::text(200, manifest, "application/json"); });
}

void MinecraftVendorsFixture::publish_paper_builds(std::string_view mc_version, std::string builds_json) {
  http_.route(fmt::format("/v3/projects/paper/versions/{}/builds", mc_version), [builds_json](const FixtureRequest&) {
    return FixtureReply::text(200, builds_json, "application/json");
  });
}

std::string MinecraftVendorsFixture::publish_paper_jar(std::string_view path, std::string bytes) {
  http_.route(std::string(path), serve_bytes(std::move(bytes)));
  return url(vendor_host::paper_data, path);
}

std::string MinecraftVendorsFixture::installer_jar(std::string_view identity) {
  TempDir dir;
  const std::vector<ZipEntry> entries{
      ZipEntry::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: FakeLoaderInstaller\r\n\r\n"),
      ZipEntry::file("FakeLoaderInstaller.class", installer_class()),
      ZipEntry::file("identity.txt", std::string(identity)),
  };
  write_zip(dir / "installer.jar", entries);
  return read_file(dir / "installer.jar");
}

std::string MinecraftVendorsFixture::publish_installer(std::string_view host, std::string_view path, std::string bytes,
                                                       Checksums checksums) {
  if (checksums.sha256) {
    const std::string text = sha256_hex(bytes) + "\n";
    http_.route(fmt::format("{}.sha256", path),
                [text](const FixtureRequest&) { return FixtureReply::text(200, text); });
  }
  if (checksums.sha1) {
    const std::string text = sha1_hex(bytes);
    http_.route(fmt::format("{}.sha1", path), [text](const FixtureRequest&) { return FixtureReply::text(200, text); });
  }
  http_.route(std::string(path), serve_bytes(std::move(bytes)));
  return url(host, path);
}

void MinecraftVendorsFixture::publish_installer_index(std::string_view loader, std::string_view installer_url) {
  const std::string index = fmt::format(
      R"([{{"url":"{}","maven":"net.fabricmc:fabric-installer:1.1.0","version":"1.1.0","stable":false}},)"
      R"({{"url":"{}","maven":"net.fabricmc:fabric-installer:1.0.1","version":"1.0.1","stable":true}}])",
      url(loader == "quilt" ? vendor_host::quilt_maven : vendor_host::fabric_maven, "/unstable-installer.jar"),
      installer_url);
  http_.route(loader == "quilt" ? "/v3/versions/installer" : "/v2/versions/installer",
              [index](const FixtureRequest&) { return FixtureReply::text(200, index, "application/json"); });
}

void MinecraftVendorsFixture::publish_maven_metadata(std::string_view loader, const std::vector<std::string>& builds) {
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <versioning>\n    <versions>\n";
  for (const std::string& build : builds) document += fmt::format("      <version>{}</version>\n", build);
  document += "    </versions>\n  </versioning>\n</metadata>\n";
  http_.route(loader == "forge" ? "/net/minecraftforge/forge/maven-metadata.xml"
                                : "/releases/net/neoforged/neoforge/maven-metadata.xml",
              [document](const FixtureRequest&) { return FixtureReply::text(200, document, "text/xml"); });
}

void MinecraftVendorsFixture::publish_loader(std::string_view loader, const std::vector<std::string>& builds) {
  if (loader == "fabric" || loader == "quilt") {
    const std::string_view host = loader == "quilt" ? vendor_host::quilt_maven : vendor_host::fabric_maven;
    const std::string path = fmt::format("/repository/release/{}-installer-1.0.1.jar", loader);
    publish_installer_index(loader, publish_installer(host, path, installer_jar(loader), {}));
    if (loader == "quilt") {
      http_.route("/v3/versions/intermediary/1.21.1", [](const FixtureRequest&) {
        return FixtureReply::text(200, R"([{"maven":"net.fabricmc:intermediary:1.21.1","version":"1.21.1"}])");
      });
    }
    return;
  }
  publish_maven_metadata(loader, builds);
  for (const std::string& build : builds) {
    const std::string path =
        loader == "forge" ? fmt::format("/net/minecraftforge/forge/{0}/forge-{0}-installer.jar", build)
                          : fmt::format("/releases/net/neoforged/neoforge/{0}/neoforge-{0}-installer.jar", build);
    publish_installer(loader == "forge" ? vendor_host::forge : vendor_host::neoforge, path,
                      installer_jar(fmt::format("{} {}", loader, build)), {});
  }
}

std::string MinecraftVendorsFixture::serve(std::string_view host, std::string_view path, std::string bytes) {
  http_.route(std::string(path), serve_bytes(std::move(bytes)));
  return url(host, path);
}

std::string MinecraftVendorsFixture::serve_json(std::string_view host, std::string_view path, std::string text) {
  http_.route(std::string(path), [text = std::move(text)](const FixtureRequest&) {
    return FixtureReply::text(200, text, "application/json");
  });
  return url(host, path);
}

std::size_t MinecraftVendorsFixture::requests_to(std::string_view path) const { return http_.requests_to(path).size(); }

fs::path make_java_root(const fs::path& root) {
  char* resolved = ::realpath("/usr/bin/java", nullptr);
  if (resolved == nullptr) throw std::runtime_error("no system java");
  const fs::path java_home = fs::path(resolved).parent_path().parent_path();
  std::free(resolved);
  fs::create_directories(root / "java-17");
  fs::create_directory_symlink(java_home, root / "java-17/jdk");
  fs::create_directories(root / "java-21/jdk/bin");
  write_file(root / "java-21/jdk/bin/java",
             "#!/bin/sh\nif [ \"$1\" = -version ]; then\n  echo 'openjdk version \"21.0.4\" 2024-07-16 LTS' >&2\n"
             "  exit 0\nfi\nexit 1\n");
  fs::permissions(root / "java-21/jdk/bin/java", static_cast<fs::perms>(0755));
  return root;
}

}  // namespace vantrel::test
