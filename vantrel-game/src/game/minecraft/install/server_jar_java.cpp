#include "game/minecraft/install/server_jar_java.hpp"

#include <zip.h>

#include <array>
#include <memory>

#include "core/zip/handles.hpp"

namespace vantrel::game::minecraft_install {
namespace {

// Class-file major versions count Java 1.0 as 45.
constexpr std::uint16_t kClassFileMajorOffset = 44;

}  // namespace

std::optional<std::uint16_t> server_jar_java_version(const std::filesystem::path& jar) {
  int error = 0;
  core::ZipArchive archive(zip_open(jar.c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive.get(), "net/minecraft/bundler/Main.class", ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)) {
    return std::nullopt;
  }
  core::ZipEntry entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::nullopt;
  std::array<unsigned char, 8> header{};
  std::size_t have = 0;
  while (have < header.size()) {
    const zip_int64_t n = zip_fread(entry.get(), header.data() + have, header.size() - have);
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  if (header[0] != 0xCA || header[1] != 0xFE || header[2] != 0xBA || header[3] != 0xBE) return std::nullopt;
  const auto major = static_cast<std::uint16_t>((header[6] << 8) | header[7]);
  if (major <= kClassFileMajorOffset) return std::nullopt;
  return static_cast<std::uint16_t>(major - kClassFileMajorOffset);
}

}  // namespace vantrel::game::minecraft_install
