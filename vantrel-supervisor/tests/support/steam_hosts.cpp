#include "support/steam_hosts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "supervisor/fetcher/steamcmd/provision.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "support/zulu_service.hpp"

namespace vantrel::test {
namespace {

std::string host_prefix(int host) { return fmt::format("/h{}/client/", host); }

}  // namespace

std::string fake_steamcmd_script() { return read_file(std::string(VANTREL_TEST_DATA) + "/steamcmd/steamcmd.sh"); }

std::string steamcmd_package(const std::filesystem::path& scratch) {
  const std::filesystem::path zip = scratch / "package.zip";
  const std::vector<ZipEntry> entries{
      ZipEntry::file("steamcmd.sh", fake_steamcmd_script(), 0100644),
      ZipEntry::file("linux64/steamcmd",
                     "\x7f"
                     "ELF stand-in",
                     0100644),
  };
  write_zip(zip, entries);
  return read_file(zip);
}

std::string steamcmd_tarball(const std::filesystem::path& scratch) {
  const std::filesystem::path made = scratch / "tarball";
  std::filesystem::create_directories(made / "linux32");
  write_file(made / "steamcmd.sh", fake_steamcmd_script());
  std::filesystem::permissions(made / "steamcmd.sh", static_cast<std::filesystem::perms>(0755));
  write_file(made / "linux32/steamcmd",
             "\x7f"
             "ELF stand-in");
  const std::string command =
      "tar czf '" + (scratch / "steamcmd_linux.tar.gz").string() + "' -C '" + made.string() + "' steamcmd.sh linux32";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar could not make the tarball");
  return read_file(scratch / "steamcmd_linux.tar.gz");
}

std::string steamcmd_manifest_text(std::string_view version, const std::vector<ManifestPackage>& packages) {
  std::string text = fmt::format("\"linux\"\n{{\n\t\"version\"\t\t\"{}\"\n", version);
  int n = 0;
  for (const ManifestPackage& package : packages) {
    text += fmt::format(
        "\t\"package_{}\"\n\t{{\n\t\t\"file\"\t\t\"{}\"\n\t\t\"size\"\t\t\"{}\"\n\t\t\"sha2\"\t\t\"{}\"\n"
        "\t\t\"IsBootstrapperPackage\"\t\t\"0\"\n\t}}\n",
        n++, package.file, package.bytes.size(), sha256_hex(package.bytes));
  }
  return text + "}\n";
}

SteamHosts::SteamHosts() {
  supervisor::SteamcmdSettings settings;
  for (int host = 1; host <= 5; ++host) {
    settings.manifest_bases[static_cast<std::size_t>(host - 1)] = server.url(host_prefix(host), "files.example.test");
  }
  settings.tarball_address = tarball_address();
  supervisor::set_steamcmd_settings(std::move(settings));
}

SteamHosts::~SteamHosts() { supervisor::set_steamcmd_settings({}); }

void SteamHosts::serve(int host, const std::string& file, std::string bytes) {
  server.route(host_prefix(host) + file, [body = FixtureBody::text(std::move(bytes))](const FixtureRequest& request) {
    return ranged_reply(body, request);
  });
}

void SteamHosts::serve_tarball(std::string bytes) {
  server.route(std::string(tarball_path), [body = FixtureBody::text(std::move(bytes))](const FixtureRequest& request) {
    return ranged_reply(body, request);
  });
}

std::vector<int> SteamHosts::hosts_asked_for(std::string_view file) const {
  std::vector<int> hosts;
  for (const FixtureRequest& request : server.requests()) {
    for (int host = 1; host <= 5; ++host) {
      if (request.path == host_prefix(host) + std::string(file)) hosts.push_back(host);
    }
  }
  return hosts;
}

std::string SteamHosts::tarball_address() const { return server.url(tarball_path, "mirror.example.test"); }

}  // namespace vantrel::test
