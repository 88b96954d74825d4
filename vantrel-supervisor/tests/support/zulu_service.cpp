#include "support/zulu_service.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <vector>

#include "supervisor/java_runtime/zulu_provision.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::test {
namespace {

constexpr std::string_view kListPath = "/metadata/v1/zulu/packages";

// One package's details. Formatted rather than joined with "+": GCC 12 warns of a copy
// out of bounds, which cannot happen, where an optimised build inlines such a join.
std::string details_path(std::string_view package_id) { return fmt::format("{}/{}", kListPath, package_id); }

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string fixture_java_script(std::uint32_t major) {
  return fmt::format(
      "#!/bin/sh\n"
      "if [ \"$1\" = \"-version\" ]; then\n"
      "  echo 'openjdk version \"{0}.0.11\" 2024-04-16 LTS' >&2\n"
      "  echo 'OpenJDK Runtime Environment Zulu{0}.50+19-CA (build {0}.0.11+9-LTS)' >&2\n"
      "  echo 'OpenJDK 64-Bit Server VM Zulu{0}.50+19-CA (build {0}.0.11+9-LTS, mixed mode, sharing)' >&2\n"
      "  exit 0\n"
      "fi\n"
      "printf '%s\\n' \"$@\" > java-args.txt\n"
      "exec /usr/bin/java \"$@\"\n",
      major);
}

void write_fixture_jdk(const std::filesystem::path& zip, const std::string& top, std::uint32_t major) {
  const std::vector<ZipEntry> entries{
      ZipEntry::folder(top + "/"),
      ZipEntry::folder(top + "/bin/"),
      ZipEntry::file(top + "/bin/java", fixture_java_script(major), 0100644),
      ZipEntry::file(top + "/bin/keytool", "#!/bin/sh\n", 0100644),
      ZipEntry::file(top + "/lib/jspawnhelper", "helper", 0100600),
      ZipEntry::file(top + "/release", fmt::format("JAVA_VERSION=\"{}.0.11\"\n", major)),
  };
  write_zip(zip, entries);
}

ZuluService::ZuluService(std::uint32_t major) {
  name = fmt::format("zulu{0}.50.19-ca-jdk{0}.0.11-linux_x64.zip", major);
  const std::filesystem::path zip = scratch_ / "jdk.zip";
  write_fixture_jdk(zip, fmt::format("zulu{0}.50.19-ca-jdk{0}.0.11-linux_x64", major), major);
  archive = read_file(zip);
  sha256 = sha256_hex(archive);
  details = fmt::format(R"({{"package_uuid":"{}","sha256_hash":"{}","size":{}}})", package_id, sha256, archive.size());
  list_package();

  server.route(std::string(kListPath), [this](const FixtureRequest&) {
    return FixtureReply::text(200, "[" + listing + "]", "application/json");
  });
  server.route(details_path(package_id),
               [this](const FixtureRequest&) { return FixtureReply::text(200, details, "application/json"); });
  server.route("/zulu/" + name,
               [this](const FixtureRequest& request) { return ranged_reply(FixtureBody::text(archive), request); });
  supervisor::set_zulu_settings({packages_address()});
}

ZuluService::~ZuluService() { supervisor::set_zulu_settings({}); }

void ZuluService::list_package() {
  listing = fmt::format(R"({{"package_uuid":"{}","name":"{}","download_url":"{}","java_version":[17,0,11]}})",
                        package_id, name, server.url("/zulu/" + name, "files.example.test"));
}

std::string ZuluService::packages_address() const { return server.url(kListPath, "api.example.test"); }

std::size_t ZuluService::archive_requests() const { return server.requests_to("/zulu/" + name).size(); }

std::size_t ZuluService::details_requests() const { return server.requests_to(details_path(package_id)).size(); }

}  // namespace vantrel::test
