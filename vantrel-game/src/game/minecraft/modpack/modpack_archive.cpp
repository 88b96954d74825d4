#include "game/minecraft/modpack/modpack_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/minecraft/modpack/install_aids.hpp"
#include "core/minecraft/modpack/modpack_link.hpp"
#include "core/minecraft/modpack/modpack_requirements.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "core/zip/entry.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;

constexpr std::string_view kIndexName = "modrinth.index.json";
// How long a wait for another install's turn on a pack sleeps between looks at the cancel
// check.
constexpr std::chrono::milliseconds kTurnPoll{25};

std::string refused_outside_cache(std::string_view text) {
  return fmt::format("Refusing a modpack file outside the modpack cache: {}", text);
}

// The archive's address and what is known of it, once a Modrinth page has been looked up.
std::expected<mc::ModpackArchive, std::string> archive_of_page(const mc::ModpackLink::ApiLookup& lookup,
                                                               std::string_view modpack, std::string_view api_base,
                                                               const minecraft_install::CancelCheck& cancel) {
  auto answer = supervisor::http_get_json(lookup.url, cancel);
  if (!answer) return std::unexpected(answer.error());
  auto chosen = mc::parse_modpack_versions(lookup.version_list, *answer);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) {
    const std::optional<std::string> all_versions = mc::modpack_all_versions_url(modpack, api_base);
    if (!all_versions) return std::unexpected("This modpack has no versions to install.");
    auto full_list = supervisor::http_get_json(*all_versions, cancel);
    if (!full_list) return std::unexpected(full_list.error());
    chosen = mc::parse_modpack_versions(true, *full_list);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::unexpected("This modpack has no versions to install.");
  }
  // An answer could name any address; the archive is only fetched from Modrinth's file
  // host or the code hosts a pack's files may come from.
  if (!mc::download_host_allowed(false, std::nullopt, core::json::Value((*chosen)->location))) {
    return std::unexpected(fmt::format("Refusing the modpack archive address {}.", (*chosen)->location));
  }
  return std::move(**chosen);
}

// An exclusive lock on "{id}.mrpack.lock" in the cache, held from the look at the cached
// copy to the end of its download, so that installs of one pack never write one part
// file at once.
class PackTurn {
 public:
  static std::expected<PackTurn, std::string> take(const fs::path& lock_path,
                                                   const minecraft_install::CancelCheck& cancel) {
    auto fd = supervisor::open_regular_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (!fd) {
      return std::unexpected(
          fmt::format("The modpack cache cannot be locked: {}", supervisor::file_error_text(fd.error())));
    }
    for (;;) {
      if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return PackTurn(std::move(*fd));
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(fmt::format("The modpack cache cannot be locked: {}", supervisor::os_error_text(errno)));
      }
      if (cancel && cancel()) return std::unexpected("The download was cancelled.");
      std::this_thread::sleep_for(kTurnPoll);
    }
  }

 private:
  explicit PackTurn(supervisor::unique_fd fd) : fd_(std::move(fd)) {}
  supervisor::unique_fd fd_;  // closing it ends the turn
};

bool cached_copy_is_good(const fs::path& path, const std::optional<std::string>& sha1) {
  // Only a plain file of the cache counts; a link is never followed out of it.
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) return false;
  if (sha1) {
    auto digest = supervisor::file_digest_hex(path, supervisor::DigestKind::sha1);
    if (!digest || !core::unicode::equals_ascii_ignore_case(*digest, *sha1)) return false;
  }
  return open_mrpack_archive(path).has_value();
}

std::expected<fs::path, std::string> cached_download(const fs::path& cache, const mc::ModpackArchive& archive,
                                                     const minecraft_install::LogSink& log,
                                                     const minecraft_install::CancelCheck& cancel) {
  if (!mc::is_safe_mod_file_name(archive.cache_name)) {
    return std::unexpected("The modpack's version id is not one Vantrel can store.");
  }
  const fs::path cached = cache / (archive.cache_name + ".mrpack");
  auto turn = PackTurn::take(cache / (archive.cache_name + ".mrpack.lock"), cancel);
  if (!turn) return std::unexpected(turn.error());

  std::error_code status_error;
  if (fs::symlink_status(cached, status_error).type() != fs::file_type::not_found) {
    if (cached_copy_is_good(cached, archive.sha1)) {
      if (log) log("[Modpack] Using cached modpack archive.");
      return cached;
    }
    if (log) log("[Modpack] The cached modpack archive is damaged; downloading it again.");
    std::error_code ignored;
    fs::remove(cached, ignored);
  }

  if (log) log("[Modpack] Downloading modpack archive...");
  std::optional<supervisor::ExpectedDigest> expected;
  if (archive.sha1) expected = supervisor::ExpectedDigest{*archive.sha1, supervisor::DigestKind::sha1};
  if (auto downloaded = supervisor::http_download_to_file(archive.location, cached, expected, cancel); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  return cached;
}

// A local pack counts only when, with every link followed, it lies strictly inside the
// cache folder; the path that was checked is the one used.
std::expected<fs::path, std::string> local_pack_in_cache(const fs::path& cache, std::string_view trimmed,
                                                         const minecraft_install::LogSink& log) {
  std::error_code error;
  const fs::path resolved_cache = fs::canonical(cache, error);
  if (error) return std::unexpected(refused_outside_cache(trimmed));
  const fs::path resolved = fs::canonical(fs::path(trimmed), error);
  if (error) return std::unexpected(refused_outside_cache(trimmed));

  auto pack_part = resolved.begin();
  for (auto cache_part = resolved_cache.begin(); cache_part != resolved_cache.end(); ++cache_part, ++pack_part) {
    if (pack_part == resolved.end() || *pack_part != *cache_part)
      return std::unexpected(refused_outside_cache(trimmed));
  }
  if (pack_part == resolved.end()) return std::unexpected(refused_outside_cache(trimmed));
  if (log) log("[Modpack] Using local modpack file.");
  return resolved;
}

}  // namespace

MrpackArchive::MrpackArchive(MrpackArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

MrpackArchive& MrpackArchive::operator=(MrpackArchive&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

MrpackArchive::~MrpackArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::expected<fs::path, std::string> obtain_modpack_archive(const protocol::ModpackRequest& request,
                                                            const minecraft_install::LogSink& log,
                                                            const minecraft_install::CancelCheck& cancel) {
  const std::string api_base = supervisor::minecraft_vendors().modrinth_api;
  const mc::ModpackLink link = mc::parse_modrinth_modpack_link(request.modpack, api_base);
  if (const auto* refused = std::get_if<mc::ModpackLink::Refused>(&link.form)) {
    return std::unexpected(refused->message);
  }

  mc::ModpackArchive archive;
  bool from_page = false;
  if (const auto* lookup = std::get_if<mc::ModpackLink::ApiLookup>(&link.form)) {
    auto found = archive_of_page(*lookup, request.modpack, api_base, cancel);
    if (!found) return std::unexpected(found.error());
    archive = std::move(*found);
    from_page = true;
  } else {
    archive = std::get<mc::ModpackArchive>(link.form);
  }

  std::error_code made;
  fs::create_directories(request.cache_dir, made);
  if (made) {
    return std::unexpected(
        fmt::format("The modpack cache cannot be created: {}", supervisor::os_error_text(made.value())));
  }

  if (from_page || archive.location.starts_with("http"))
    return cached_download(request.cache_dir, archive, log, cancel);
  return local_pack_in_cache(request.cache_dir, archive.location, log);
}

std::expected<MrpackArchive, std::string> open_mrpack_archive(const fs::path& path) {
  supervisor::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("The modpack cannot be opened: {}", supervisor::os_error_text(errno)));
  // libzip takes an empty file for a new, empty archive; it is no archive at all.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size == 0) {
    return std::unexpected("The modpack is not a readable .mrpack archive.");
  }
  int error = 0;
  ::zip* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::unexpected("The modpack is not a readable .mrpack archive.");
  (void)fd.release();  // the archive owns the descriptor now
  return MrpackArchive(archive);
}

std::expected<core::json::Value, std::string> read_modrinth_index(const MrpackArchive& archive) {
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kIndexName).c_str(), 0);
  if (index < 0) return std::unexpected("modrinth.index.json not found in modpack");
  auto text = core::read_zip_entry(archive.get(), static_cast<zip_uint64_t>(index), core::kModpackIndexLimit);
  if (!text) {
    switch (text.error().kind) {
      case core::ZipEntryError::Kind::cannot_open: return std::unexpected("modrinth.index.json not found in modpack");
      case core::ZipEntryError::Kind::cannot_read: break;
      case core::ZipEntryError::Kind::too_large:
        return std::unexpected(
            core::too_large_to_read_text("The modpack's modrinth.index.json", core::kModpackIndexLimit));
    }
  }
  if (!text || !core::unicode::is_valid_utf8(*text)) {
    return std::unexpected("The modpack's modrinth.index.json cannot be read.");
  }
  auto value = core::json::parse_value(*text);
  if (!value) return std::unexpected("The modpack's modrinth.index.json is not JSON.");
  return std::move(*value);
}

std::expected<core::minecraft::ModpackLoaderInfo, std::string> lookup_modpack_requirements(
    const protocol::ModpackRequest& request) {
  auto path = obtain_modpack_archive(request, nullptr, [] { return false; });
  if (!path) return std::unexpected(path.error());
  auto archive = open_mrpack_archive(*path);
  if (!archive) return std::unexpected(archive.error());
  auto index = read_modrinth_index(*archive);
  if (!index) return std::unexpected(index.error());
  return mc::modpack_loader_from_dependencies(*index);
}

}  // namespace vantrel::game::minecraft_modpack
