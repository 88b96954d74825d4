#include "support/mrpack_builder.hpp"

#include "support/temp_dir.hpp"

namespace vantrel::test {

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  write_zip(dir / "archive.zip", entries);
  return read_file(dir / "archive.zip");
}

std::string mrpack_bytes(const nlohmann::json& index, const std::vector<ZipEntry>& entries) {
  std::vector<ZipEntry> all{ZipEntry::file("modrinth.index.json", index.dump())};
  all.insert(all.end(), entries.begin(), entries.end());
  return zip_bytes(all);
}

nlohmann::json modpack_index(const std::string& mc_version, const std::string& loader_key,
                             const std::string& loader_version, nlohmann::json files) {
  nlohmann::json dependencies = {{"minecraft", mc_version}};
  if (!loader_key.empty()) dependencies[loader_key] = loader_version;
  return {{"formatVersion", 1},  {"game", "minecraft"},       {"versionId", "1.0.0"},
          {"name", "Test Pack"}, {"files", std::move(files)}, {"dependencies", dependencies}};
}

std::string fabric_mod_jar(const std::string& id, const std::string& environment,
                           const std::vector<std::string>& depends) {
  nlohmann::json requirements = {{"fabricloader", ">=0.14"}, {"minecraft", "1.20.1"}};
  for (const std::string& dependency : depends) requirements[dependency] = "*";
  const nlohmann::json metadata = {
      {"schemaVersion", 1}, {"id", id}, {"version", "1.0.0"}, {"environment", environment}, {"depends", requirements}};
  return zip_bytes({ZipEntry::file("fabric.mod.json", metadata.dump()),
                    ZipEntry::file(id + "/Main.class", std::string("\xca\xfe\xba\xbe", 4) + id)});
}

}  // namespace vantrel::test
