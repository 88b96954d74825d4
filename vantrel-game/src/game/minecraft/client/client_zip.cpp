#include "game/minecraft/client/client_zip.hpp"

#include <fcntl.h>
#include <zip.h>

#include "core/read_limits.hpp"
#include "core/zip/entry.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_client {
namespace {

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::expected<ZipArchive, ZipOpenError> open_zip_archive(const std::filesystem::path& path) {
  supervisor::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(ZipOpenError{true, supervisor::os_error_text(errno)});
  int code = 0;
  zip_t* archive = zip_fdopen(file.get(), ZIP_RDONLY, &code);
  if (archive == nullptr) return std::unexpected(ZipOpenError{false, zip_code_text(code)});
  (void)file.release();  // the archive owns the descriptor now
  return ZipArchive(archive, [](zip_t* open) { zip_discard(open); });
}

std::uint64_t zip_entry_count(const ZipArchive& archive) {
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::expected<std::string, std::string> zip_entry_name(const ZipArchive& archive, std::uint64_t index) {
  const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::unexpected(std::string(zip_strerror(archive.get())));
  return std::string(name);
}

std::optional<std::uint64_t> find_zip_entry(const ZipArchive& archive, std::string_view name) {
  const std::string wanted(name);
  if (wanted.size() != name.size() || wanted.find('\0') != std::string::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

std::expected<std::string, std::string> read_zip_entry(const ZipArchive& archive, std::uint64_t index) {
  auto bytes = core::read_zip_entry(archive.get(), index, core::kArchiveFileLimit);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == core::ZipEntryError::Kind::too_large) {
    return std::unexpected(core::too_large_to_read_text("An entry of the archive", core::kArchiveFileLimit));
  }
  return std::unexpected(std::move(bytes.error().text));
}

}  // namespace vantrel::game::minecraft_client
