// A stand-in for Azul's Zulu metadata service on the HTTPS test fixture, and the Java
// build it hands out: a zip whose bin/java answers "-version" with a Zulu banner and
// passes every other command line to this computer's own java.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(const std::string& bytes);

// The bin/java script of a fixture build that reports `major`. Run for anything else, it
// writes its arguments, one a line, to java-args.txt in its working folder.
[[nodiscard]] std::string fixture_java_script(std::uint32_t major);

// Writes a build's zip: `top`/bin/java (mode 0644, as some archives record it),
// `top`/bin/keytool and `top`/lib/jspawnhelper.
void write_fixture_jdk(const std::filesystem::path& zip, const std::string& top, std::uint32_t major);

// Serves one package: its listing at /metadata/v1/zulu/packages, its details below it and
// its archive at /zulu/{name}. Points the Java provisioning at itself while it lives.
class ZuluService {
 public:
  explicit ZuluService(std::uint32_t major = 17);
  ZuluService(const ZuluService&) = delete;
  ZuluService& operator=(const ZuluService&) = delete;
  ~ZuluService();

  HttpFixture server{shared_test_ca().server};
  std::string name;  // the archive's file name
  std::string package_id = "3f8d5c1e-0b7a-4e2b-9d61-7a0c2e4f1b11";
  std::string archive;  // its bytes
  std::string sha256;   // its digest, lower case

  // The listing's first package as JSON text; tests may change or replace it.
  std::string listing;
  // The details object as JSON text.
  std::string details;

  [[nodiscard]] std::string packages_address() const;
  [[nodiscard]] std::size_t archive_requests() const;
  [[nodiscard]] std::size_t details_requests() const;
  // Rebuilds `listing` for the current name and id.
  void list_package();

 private:
  TempDir scratch_;
};

}  // namespace vantrel::test
