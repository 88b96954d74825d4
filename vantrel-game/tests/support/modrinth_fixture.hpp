// Modrinth as tests see it: one local HTTPS server answering under Modrinth's real host
// names (its API and its file host), GitHub's, GitLab's and one foreign host, which the
// test network leads to 127.0.0.1 with a test CA made at test time. The API does what the
// installers rely on, not just replay: version lists filtered by their query (featured
// releases, game versions and loaders given as JSON arrays), single versions, project
// batches decoded from their "ids" array, hash lookups posted as JSON, and searches. Any
// path can be made to fail or answer late, and every request is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"

namespace vantrel::test {

namespace modrinth_host {
inline constexpr std::string_view api = "api.modrinth.com";
inline constexpr std::string_view cdn = "cdn.modrinth.com";
inline constexpr std::string_view github = "github.com";
inline constexpr std::string_view github_raw = "raw.githubusercontent.com";
inline constexpr std::string_view gitlab = "gitlab.com";
inline constexpr std::string_view elsewhere = "files.elsewhere.test";
}  // namespace modrinth_host

// A file Modrinth would list for a version.
struct PublishedModFile {
  std::string file_name{};
  std::string bytes{};
  bool primary = true;
  bool list_sha1 = true;
  std::optional<std::string> sha1_override{};  // listed instead of the real digest
};

// A version as the API publishes it; `files` are served on the CDN.
struct PublishedModVersion {
  std::string id{};
  std::string project_id{};
  std::string version_type = "release";
  bool featured = true;
  std::vector<std::string> game_versions{"1.20.1"};
  std::vector<std::string> loaders{"fabric"};
  std::vector<std::string> required_dependencies{};  // project ids
  std::vector<PublishedModFile> files{};
  std::string date_published = "2024-01-01T00:00:00Z";
};

class ModrinthFixture {
 public:
  ModrinthFixture();
  ModrinthFixture(const ModrinthFixture&) = delete;
  ModrinthFixture& operator=(const ModrinthFixture&) = delete;
  ~ModrinthFixture();

  HttpFixture& http() { return http_; }
  // The PEM text of the root certificate the fixture's hosts are signed by.
  [[nodiscard]] static const std::string& root_pem();
  // "https://api.modrinth.com:{port}/v2".
  [[nodiscard]] std::string api_base() const;
  // "https://{host}:{port}{path}".
  [[nodiscard]] std::string url(std::string_view host, std::string_view path) const;

  // Serves the bytes at the path (ranges honoured); gives the address on `host`.
  std::string publish_file(std::string_view host, const std::string& path, std::string bytes);
  // The CDN address of a version's file: "/data/{project}/versions/{version}/{name}".
  [[nodiscard]] std::string file_url(const PublishedModVersion& version, const PublishedModFile& file) const;

  // Adds a version to its project's list (lists answer in the order of these calls), under
  // the project's id and every slug given, and at "/v2/version/{id}". Its files go on the
  // CDN.
  void publish_version(const PublishedModVersion& version, const std::vector<std::string>& slugs = {});
  // The version object as the API writes it.
  [[nodiscard]] nlohmann::json version_json(const PublishedModVersion& version) const;
  // A project list answer given as is (for lists the API never would publish).
  void publish_version_list(const std::string& slug, std::string json_text);

  // A project for "/v2/projects?ids=" and "/v2/project/{id}".
  void publish_project(const std::string& id, const std::string& slug, const std::string& server_side = "optional");
  // The first hit "/v2/search?query={query}&limit=1" answers with (the query decoded).
  void publish_search_hit(const std::string& query, nlohmann::json hit);
  // The version "/v2/version_files" answers for a SHA-512.
  void publish_hash(const std::string& sha512, const PublishedModVersion& version);

  // The next `statuses.size()` requests to the path answer these statuses instead.
  void fail_next(const std::string& path, std::vector<int> statuses);
  // Every answer on the path waits this long first.
  void delay(const std::string& path, std::chrono::milliseconds wait);

  [[nodiscard]] std::vector<FixtureRequest> requests_to(std::string_view path) const { return http_.requests_to(path); }
  [[nodiscard]] std::vector<FixtureRequest> requests() const { return http_.requests(); }
  // Requests whose Host header names this host.
  [[nodiscard]] std::vector<FixtureRequest> requests_on(std::string_view host) const;

  // The pauses the blocking HTTP routines would have slept.
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const { return pauses_.pauses(); }

 private:
  struct State;
  void route_api(const std::string& path);

  HttpFixture http_;
  PauseRecorder pauses_;
  std::shared_ptr<State> state_;
};

// Lower-case hexadecimal digests of bytes.
[[nodiscard]] std::string sha512_hex(std::string_view bytes);

// Decodes %XX sequences ('+' stays).
[[nodiscard]] std::string percent_decode(std::string_view text);

// The value of a query parameter of a request target, decoded.
[[nodiscard]] std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace vantrel::test
