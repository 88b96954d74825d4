#include "support/modrinth_fixture.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "core/digest/sha1.hpp"
#include "core/unicode.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/test_ca.hpp"

namespace vantrel::test {
namespace {

using nlohmann::json;

const std::vector<std::string>& modrinth_names() {
  static const std::vector<std::string> names{
      std::string(modrinth_host::api),    std::string(modrinth_host::cdn),
      std::string(modrinth_host::github), std::string(modrinth_host::github_raw),
      std::string(modrinth_host::gitlab), std::string(modrinth_host::elsewhere)};
  return names;
}

const TestCa& modrinth_ca() {
  static const TestCa ca = make_test_ca(modrinth_names());
  return ca;
}

FixtureReply json_reply(const json& value) { return FixtureReply::text(200, value.dump(), "application/json"); }

// The strings of a JSON array given as a query value; none when it is not one.
std::optional<std::vector<std::string>> string_array(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const json value = json::parse(*text, nullptr, false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

bool shares_one(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

struct ModrinthFixture::State {
  mutable std::mutex lock;                                        // guards everything below
  std::map<std::string, std::vector<PublishedModVersion>> lists;  // by project id or slug
  std::map<std::string, std::string> raw_lists;                   // by slug
  std::map<std::string, PublishedModVersion> versions;            // by id
  std::map<std::string, json> version_objects;                    // by id, digests computed once
  std::map<std::string, json> projects;                           // by id
  std::map<std::string, json> search_hits;                        // by query
  std::map<std::string, std::string> hashes;                      // SHA-512 to version id
  std::map<std::string, std::vector<int>> failures;               // by path
  std::map<std::string, std::chrono::milliseconds> delays;        // by path
};

std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && core::unicode::ascii_hex_value(text[i + 1]) >= 0 &&
        core::unicode::ascii_hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(core::unicode::ascii_hex_value(text[i + 1]) * 16 +
                               core::unicode::ascii_hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

ModrinthFixture::ModrinthFixture() : http_(modrinth_ca().server), state_(std::make_shared<State>()) {
  supervisor::http::use_test_network(supervisor::http::TestNetwork{modrinth_ca().root_pem, modrinth_names()});
  supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  vendors.modrinth_api = api_base();
  supervisor::set_minecraft_vendors(std::move(vendors));
  for (const char* path : {"/v2/projects", "/v2/search", "/v2/version_files"}) route_api(path);
}

ModrinthFixture::~ModrinthFixture() {
  http_.stop();
  supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  vendors.modrinth_api = std::string(core::minecraft::modrinth_api_base);
  supervisor::set_minecraft_vendors(std::move(vendors));
  supervisor::http::use_test_network(std::nullopt);
}

const std::string& ModrinthFixture::root_pem() { return modrinth_ca().root_pem; }

std::string ModrinthFixture::api_base() const {
  return fmt::format("https://{}:{}/v2", modrinth_host::api, http_.port());
}

std::string ModrinthFixture::url(std::string_view host, std::string_view path) const { return http_.url(path, host); }

std::string ModrinthFixture::publish_file(std::string_view host, const std::string& path, std::string bytes) {
  auto body = std::make_shared<FixtureBody>(FixtureBody::text(std::move(bytes)));
  std::weak_ptr<State> weak = state_;
  http_.route(path, [body, weak, path](const FixtureRequest& request) {
    std::chrono::milliseconds wait{0};
    std::optional<int> failure;
    if (auto state = weak.lock()) {
      std::lock_guard guard(state->lock);
      if (auto delayed = state->delays.find(path); delayed != state->delays.end()) wait = delayed->second;
      auto failing = state->failures.find(path);
      if (failing != state->failures.end() && !failing->second.empty()) {
        failure = failing->second.front();
        failing->second.erase(failing->second.begin());
      }
    }
    FixtureReply reply = failure ? FixtureReply::text(*failure, "scripted failure") : ranged_reply(*body, request);
    reply.delay = wait;
    return reply;
  });
  return url(host, path);
}

std::string ModrinthFixture::file_url(const PublishedModVersion& version, const PublishedModFile& file) const {
  return url(modrinth_host::cdn,
             fmt::format("/data/{}/versions/{}/{}", version.project_id, version.id, file.file_name));
}

json ModrinthFixture::version_json(const PublishedModVersion& version) const {
  json files = json::array();
  for (const PublishedModFile& file : version.files) {
    json hashes = {{"sha512", sha512_hex(file.bytes)}};
    if (file.list_sha1) hashes["sha1"] = file.sha1_override.value_or(core::digest::sha1_digest(file.bytes));
    files.push_back({{"url", file_url(version, file)},
                     {"filename", file.file_name},
                     {"primary", file.primary},
                     {"size", file.bytes.size()},
                     {"hashes", hashes}});
  }
  json dependencies = json::array();
  for (const std::string& id : version.required_dependencies) {
    dependencies.push_back({{"project_id", id}, {"version_id", nullptr}, {"dependency_type", "required"}});
  }
  return {{"id", version.id},
          {"project_id", version.project_id},
          {"version_type", version.version_type},
          {"featured", version.featured},
          {"game_versions", version.game_versions},
          {"loaders", version.loaders},
          {"dependencies", dependencies},
          {"date_published", version.date_published},
          {"status", "listed"},
          {"files", files}};
}

void ModrinthFixture::publish_version(const PublishedModVersion& version, const std::vector<std::string>& slugs) {
  for (const PublishedModFile& file : version.files) {
    publish_file(modrinth_host::cdn,
                 fmt::format("/data/{}/versions/{}/{}", version.project_id, version.id, file.file_name), file.bytes);
  }
  std::vector<std::string> keys = slugs;
  keys.push_back(version.project_id);
  {
    std::lock_guard guard(state_->lock);
    state_->versions[version.id] = version;
    state_->version_objects[version.id] = version_json(version);
    for (const std::string& key : keys) state_->lists[key].push_back(version);
  }
  for (const std::string& key : keys) route_api(fmt::format("/v2/project/{}/version", key));
  route_api(fmt::format("/v2/version/{}", version.id));
}

void ModrinthFixture::publish_version_list(const std::string& slug, std::string json_text) {
  {
    std::lock_guard guard(state_->lock);
    state_->raw_lists[slug] = std::move(json_text);
  }
  route_api(fmt::format("/v2/project/{}/version", slug));
}

void ModrinthFixture::publish_project(const std::string& id, const std::string& slug, const std::string& server_side) {
  std::lock_guard guard(state_->lock);
  state_->projects[id] = {{"id", id}, {"slug", slug}, {"project_type", "mod"}, {"server_side", server_side}};
}

void ModrinthFixture::publish_search_hit(const std::string& query, json hit) {
  std::lock_guard guard(state_->lock);
  state_->search_hits[query] = std::move(hit);
}

void ModrinthFixture::publish_hash(const std::string& sha512, const PublishedModVersion& version) {
  std::lock_guard guard(state_->lock);
  state_->versions[version.id] = version;
  state_->version_objects[version.id] = version_json(version);
  state_->hashes[sha512] = version.id;
}

void ModrinthFixture::fail_next(const std::string& path, std::vector<int> statuses) {
  std::lock_guard guard(state_->lock);
  auto& queue = state_->failures[path];
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void ModrinthFixture::delay(const std::string& path, std::chrono::milliseconds wait) {
  std::lock_guard guard(state_->lock);
  state_->delays[path] = wait;
}

std::vector<FixtureRequest> ModrinthFixture::requests_on(std::string_view host) const {
  std::vector<FixtureRequest> found;
  for (FixtureRequest& request : http_.requests()) {
    const std::string name = request.header("host").value_or("");
    // Searched with std::find: GCC 12 at -O2 takes the string's own find for a read past
    // its end.
    if (std::string_view(name.begin(), std::find(name.begin(), name.end(), ':')) == host) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

void ModrinthFixture::route_api(const std::string& path) {
  std::weak_ptr<State> weak = state_;
  http_.route(path, [weak, path](const FixtureRequest& request) -> FixtureReply {
    auto state = weak.lock();
    if (!state) return FixtureReply::text(503, "gone");
    std::unique_lock guard(state->lock);
    std::chrono::milliseconds wait{0};
    if (auto delayed = state->delays.find(path); delayed != state->delays.end()) wait = delayed->second;
    auto with_wait = [wait](FixtureReply reply) {
      reply.delay = wait;
      return reply;
    };
    auto failing = state->failures.find(path);
    if (failing != state->failures.end() && !failing->second.empty()) {
      const int status = failing->second.front();
      failing->second.erase(failing->second.begin());
      return with_wait(FixtureReply::text(status, "scripted failure"));
    }

    if (path == "/v2/version_files") {
      const json body = json::parse(request.body, nullptr, false);
      if (request.method != "POST" || !body.is_object() || body.value("algorithm", "") != "sha512" ||
          !body.contains("hashes") || !body["hashes"].is_array()) {
        return with_wait(FixtureReply::text(400, "bad hash lookup"));
      }
      json answer = json::object();
      for (const json& hash : body["hashes"]) {
        if (!hash.is_string()) continue;
        auto known = state->hashes.find(hash.get<std::string>());
        if (known != state->hashes.end()) answer[known->first] = state->version_objects.at(known->second);
      }
      return with_wait(json_reply(answer));
    }
    if (path == "/v2/projects") {
      auto ids = string_array(query_parameter(request.target, "ids"));
      if (!ids) return with_wait(FixtureReply::text(400, "bad ids"));
      json answer = json::array();
      for (const std::string& id : *ids) {
        if (auto project = state->projects.find(id); project != state->projects.end())
          answer.push_back(project->second);
      }
      return with_wait(json_reply(answer));
    }
    if (path == "/v2/search") {
      const std::string query = query_parameter(request.target, "query").value_or("");
      json hits = json::array();
      if (auto hit = state->search_hits.find(query); hit != state->search_hits.end()) hits.push_back(hit->second);
      return with_wait(json_reply({{"hits", hits}}));
    }
    if (path.starts_with("/v2/version/")) {
      auto version = state->versions.find(path.substr(std::string_view("/v2/version/").size()));
      if (version == state->versions.end()) return with_wait(FixtureReply::text(404, "no such version"));
      return with_wait(json_reply(state->version_objects.at(version->first)));
    }
    // "/v2/project/{key}/version" with the API's filters.
    const std::string key =
        path.substr(std::string_view("/v2/project/").size(),
                    path.size() - std::string_view("/v2/project/").size() - std::string_view("/version").size());
    if (auto raw = state->raw_lists.find(key); raw != state->raw_lists.end()) {
      return with_wait(FixtureReply::text(200, raw->second, "application/json"));
    }
    const auto game_versions = string_array(query_parameter(request.target, "game_versions"));
    const auto loaders = string_array(query_parameter(request.target, "loaders"));
    if ((query_parameter(request.target, "game_versions") && !game_versions) ||
        (query_parameter(request.target, "loaders") && !loaders)) {
      return with_wait(FixtureReply::text(400, "bad filter"));
    }
    const std::optional<std::string> featured = query_parameter(request.target, "featured");
    const std::optional<std::string> version_type = query_parameter(request.target, "version_type");
    json answer = json::array();
    for (const PublishedModVersion& version : state->lists[key]) {
      if (featured == "true" && !version.featured) continue;
      if (version_type && version.version_type != *version_type) continue;
      if (game_versions && !shares_one(version.game_versions, *game_versions)) continue;
      if (loaders && !shares_one(version.loaders, *loaders)) continue;
      answer.push_back(state->version_objects.at(version.id));
    }
    return with_wait(json_reply(answer));
  });
}

}  // namespace vantrel::test
