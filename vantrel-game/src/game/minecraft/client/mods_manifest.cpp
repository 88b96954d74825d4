#include "game/minecraft/client/mods_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/digest/sha1.hpp"
#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::minecraft_client {
namespace {

using core::json::field;
using core::json::Node;

constexpr core::json::Shape<ModsMeta, 3> kModsMetaShape{
    .expected = "struct ModsMeta",
    .short_array = "",
    .fields = {field<&ModsMeta::managed>("managed"), field<&ModsMeta::resolvedSetHash>("resolvedSetHash"),
               field<&ModsMeta::substitutions>("substitutions")},
    .forms = core::json::Forms::object_only,
};

Node mods_manifest_string(std::string text) {
  Node node;
  node.kind = Node::Kind::string;
  node.string = std::move(text);
  return node;
}

}  // namespace

core::json::Status read_value(const Node &node, ModsMeta &out, core::json::ReadContext &ctx) {
  return core::json::read_record(node, out, kModsMetaShape, ctx);
}

std::expected<ModsMeta, std::string> read_mods_meta(std::string_view text) {
  auto meta = core::json::read_from_text<ModsMeta>(text);
  if (!meta) return std::unexpected(meta.error().text());
  return std::move(*meta);
}

std::string write_mods_meta_json(const ModsMeta &meta) {
  Node root;
  root.kind = Node::Kind::object;
  Node managed;
  managed.kind = Node::Kind::array;
  for (const std::string &name : meta.managed) managed.items.push_back(mods_manifest_string(name));
  root.members.push_back({"managed", std::move(managed)});
  root.members.push_back({"resolvedSetHash", mods_manifest_string(meta.resolvedSetHash)});
  Node substitutions;
  substitutions.kind = Node::Kind::object;
  for (const auto &[url, file] : meta.substitutions) {
    Node entry;
    entry.kind = Node::Kind::object;
    entry.members.push_back({"url", mods_manifest_string(file.url)});
    entry.members.push_back({"filename", mods_manifest_string(file.filename)});
    if (file.sha1) entry.members.push_back({"sha1", mods_manifest_string(*file.sha1)});
    if (file.pinned) {
      Node pinned;
      pinned.kind = Node::Kind::boolean;
      pinned.boolean = true;
      entry.members.push_back({"pinned", std::move(pinned)});
    }
    substitutions.members.push_back({url, std::move(entry)});
  }
  root.members.push_back({"substitutions", std::move(substitutions)});
  std::string text = core::json::write_pretty(root);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string mod_set_digest(const std::vector<ModFile> &requested) {
  std::vector<std::string_view> urls;
  urls.reserve(requested.size());
  for (const ModFile &mod : requested) urls.emplace_back(mod.url);
  std::sort(urls.begin(), urls.end());
  std::string joined;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += urls[i];
  }
  return core::digest::sha1_digest(joined);
}

std::expected<std::optional<ModsMeta>, std::string> load_mods_manifest(const std::filesystem::path &manifest_path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(manifest_path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  if (!std::filesystem::exists(status)) return std::optional<ModsMeta>{};
  auto text = supervisor::read_whole_file(manifest_path.string());
  if (!text) return std::unexpected(supervisor::file_error_text(text.error()));
  auto meta = read_mods_meta(*text);
  if (!meta) return std::unexpected(meta.error());
  return std::optional<ModsMeta>(std::move(*meta));
}

void record_mod_substitution(const std::filesystem::path &instance, const std::string &requested_url,
                             const std::string &old_filename, const ModFile &new_file) {
  const std::filesystem::path manifest_path = instance / kModsManifestName;
  auto loaded = load_mods_manifest(manifest_path);
  if (!loaded) return;
  ModsMeta meta = loaded->value_or(ModsMeta{});
  meta.substitutions.insert_or_assign(requested_url, new_file);
  std::erase(meta.managed, old_filename);
  if (std::find(meta.managed.begin(), meta.managed.end(), new_file.filename) == meta.managed.end()) {
    meta.managed.push_back(new_file.filename);
  }
  (void)write_file_atomic_part(manifest_path, write_mods_meta_json(meta));
}

}  // namespace vantrel::game::minecraft_client
