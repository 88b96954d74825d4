#include "game/minecraft/install/paper_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/minecraft/modjar.hpp"
#include "game/minecraft/install/server_download.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

// Mojang's retired download location, as older Paper jars name it.
constexpr std::string_view kRetiredMojangLocation = "s3.amazonaws.com/Minecraft.Download";

struct PaperJarCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::expected<std::optional<std::string>, std::string> paper_patch_source(const fs::path& paper_jar) {
  int error = 0;
  std::unique_ptr<zip_t, PaperJarCloser> archive(zip_open(paper_jar.c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;
  const auto text = core::minecraft::read_jar_entry_text(archive.get(), "patch.json");
  if (!text) {
    return std::unexpected(core::minecraft::oversized_jar_entry_text(paper_jar.filename().string(), text.error()));
  }
  if (!*text) return std::nullopt;
  auto patch = core::json::parse_value(**text);
  if (!patch) return std::nullopt;
  if (const std::string* source = core::json::find_string(*patch, "sourceUrl")) return *source;
  return std::nullopt;
}

bool cache_file_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string paper_cache_error(int error) {
  return fmt::format("The Paper server's cache could not be prepared: {}", supervisor::os_error_text(error));
}

}  // namespace

std::expected<void, std::string> prepare_paper_cache(const fs::path& paper_jar, const fs::path& server_folder,
                                                     std::string_view mc_version,
                                                     const core::minecraft::ServerJarDownload& mojang,
                                                     const CancelCheck& cancel) {
  const auto source = paper_patch_source(paper_jar);
  if (!source) return std::unexpected(source.error());
  if (!*source || (*source)->find(kRetiredMojangLocation) == std::string::npos) return {};

  const fs::path cache = server_folder / "cache";
  const fs::path original = cache / "original.jar";
  const fs::path mojang_jar = cache / fmt::format("mojang_{}.jar", mc_version);
  if (cache_file_exists(original) && cache_file_exists(mojang_jar)) return {};

  std::error_code error;
  fs::create_directories(cache, error);
  if (error) return std::unexpected(paper_cache_error(error.value()));
  if (auto downloaded = supervisor::http_download_to_file(mojang.url, original, expected_digest_of(mojang), cancel);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }
  fs::copy_file(original, mojang_jar, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(paper_cache_error(error.value()));
  return {};
}

}  // namespace vantrel::game::minecraft_install
