// Steam's client download service (five hosts, each serving the client manifest and
// the packages it names) and its steamcmd tarball, played by the HTTPS test fixture,
// with a stand-in steamcmd to hand out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_fixture.hpp"

namespace vantrel::test {

// The stand-in steamcmd.sh (tests/data/steamcmd/steamcmd.sh).
[[nodiscard]] std::string fake_steamcmd_script();

// A zip package holding steamcmd.sh (mode 0644, as packages record it) and
// linux64/steamcmd.
[[nodiscard]] std::string steamcmd_package(const std::filesystem::path& scratch);

// A tarball as Steam publishes it: steamcmd.sh and linux32/steamcmd.
[[nodiscard]] std::string steamcmd_tarball(const std::filesystem::path& scratch);

struct ManifestPackage {
  std::string file;
  std::string bytes;
};

// Client manifest text whose "linux" section names the version and the packages (each
// with its real size and SHA-256).
[[nodiscard]] std::string steamcmd_manifest_text(std::string_view version,
                                                 const std::vector<ManifestPackage>& packages);

class SteamHosts {
 public:
  // Points steamcmd provisioning at the fixture while it lives.
  SteamHosts();
  SteamHosts(const SteamHosts&) = delete;
  SteamHosts& operator=(const SteamHosts&) = delete;
  ~SteamHosts();

  HttpFixture server{shared_test_ca().server};

  // Host numbers count from 1, in the order the program tries them.
  void serve(int host, const std::string& file, std::string bytes);
  void serve_manifest(int host, std::string text) { serve(host, "steam_cmd_linux", std::move(text)); }
  void serve_tarball(std::string bytes);
  // The hosts asked for a file, in the order they were asked.
  [[nodiscard]] std::vector<int> hosts_asked_for(std::string_view file) const;
  [[nodiscard]] std::string tarball_address() const;

  static constexpr std::string_view tarball_path = "/client/installer/steamcmd_linux.tar.gz";
};

}  // namespace vantrel::test
