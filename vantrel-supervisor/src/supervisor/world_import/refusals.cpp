#include "supervisor/world_import/refusals.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/text/decimal_number.hpp"
#include "core/text/shell_word.hpp"
#include "core/unicode.hpp"
#include "supervisor/world_import/pick/listing.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

wi::ImportRefusal staging_refusal(wi::ImportRefusalCode code, std::string_view message) {
  return wi::ImportRefusal{code, std::string(message)};
}

bool is_permission(int error) { return error == EACCES || error == EPERM; }

std::string read_access_command(const fs::path& on_disk) {
  struct stat status {};
  const bool own = ::stat(on_disk.c_str(), &status) == 0 && status.st_uid == ::geteuid();
  return fmt::format("{}chmod -R {}+rX {}", own ? "" : "sudo ", own ? "u" : "a",
                     core::shell_quoted(core::unicode::to_valid_utf8(on_disk.native())));
}

wi::ImportRefusal pick_unreadable() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Vantrel couldn't read what you picked. Check it's still there and try again.");
}

wi::ImportRefusal unreachable_pick_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Vantrel can't reach what you picked: you don't have permission to open a folder above it. "
                         "Copy the world into a folder of yours and pick the copy.");
}

wi::ImportRefusal zip_unopenable_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "This zip can't be opened. It may be incomplete; download it again.");
}

wi::ImportRefusal world_unclear_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed, "Vantrel couldn't work out which world this is.");
}

wi::ImportRefusal nothing_to_copy_error() {
  return staging_refusal(wi::ImportRefusalCode::no_world, "There is no world in what you picked.");
}

wi::ImportRefusal world_too_large_error() {
  return staging_refusal(wi::ImportRefusalCode::too_large, "This world is larger than Vantrel can import (4 GB).");
}

wi::ImportRefusal file_grew_error() {
  return staging_refusal(wi::ImportRefusalCode::too_large,
                         "A file in the world is larger than it said it was. Download the world again.");
}

wi::ImportRefusal copy_unsaved() {
  return staging_refusal(
      wi::ImportRefusalCode::read_failed,
      "Vantrel couldn't save a copy of the world on this computer. Check there's free space and try again.");
}

wi::ImportRefusal zip_entry_damaged_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "The zip is damaged: a file in it didn't match its checksum. Download it again.");
}

wi::ImportRefusal too_many_files_error() {
  return staging_refusal(wi::ImportRefusalCode::too_large,
                         "What you picked holds too many files to be one world. Pick the world's folder, or a zip "
                         "of it.");
}

wi::ImportRefusal unsafe_zip_name_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "The zip has a file whose name would place it outside the world, so Vantrel hasn't used it.");
}

wi::ImportRefusal file_and_folder_zip_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "The zip uses one name for both a file and a folder, so Vantrel hasn't used it.");
}

wi::ImportRefusal unsafe_world_file_error() {
  return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                         "This world has a file Vantrel cannot place safely inside the server's folder.");
}

wi::ImportRefusal too_many_names_error() {
  return staging_refusal(
      wi::ImportRefusalCode::too_large,
      fmt::format("Vantrel read {} names in what you picked, links followed, without coming to its end: that is more "
                  "than one world holds. Pick the world's folder, or a zip of it.",
                  core::grouped_decimal(kMostNamesLookedAt)));
}

wi::ImportRefusal unreadable_error(const fs::path& on_disk, std::string_view shown, int error) {
  if (!is_permission(error)) return pick_unreadable();
  const std::string what =
      shown.empty() ? std::string("what you picked") : fmt::format("\"{}\" in what you picked", shown);
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("Vantrel can't read {}: you don't have permission to. A server that ran as "
                                     "another user may have written it. To let yourself read it, run this and import "
                                     "again: {}",
                                     what, read_access_command(on_disk)));
}

wi::ImportRefusal unreadable_link_error(std::string_view link, int error) {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("The link \"{}\" in what you picked leads to something Vantrel can't read ({}). "
                                     "Check that what it leads to is there (on a disk that is connected, say) and try "
                                     "again.",
                                     link, std::generic_category().message(error)));
}

wi::ImportRefusal link_loop_error(std::string_view link) {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("The link \"{}\" in what you picked leads back into a folder that holds it, so "
                                     "Vantrel can't copy the world through it. Pick the folder it leads to instead, or "
                                     "remove the link.",
                                     link));
}

wi::ImportRefusal stage_inside_pick_error(std::string_view link) {
  constexpr std::string_view kAdvice =
      "and Vantrel never writes into what it imports from. Choose a staging folder outside it.";
  if (link.empty()) {
    return staging_refusal(wi::ImportRefusalCode::unsafe_path,
                           fmt::format("The staging folder lies inside what you picked, {}", kAdvice));
  }
  return staging_refusal(
      wi::ImportRefusalCode::unsafe_path,
      fmt::format("The staging folder lies inside the folder that the link \"{}\" in what you picked leads to, {}",
                  link, kAdvice));
}

std::string unreadable_copy_note(const fs::path& on_disk, std::string_view shown, int error) {
  const std::string named =
      shown.empty() ? core::unicode::to_valid_utf8(on_disk.filename().native()) : std::string(shown);
  if (is_permission(error)) {
    return fmt::format(
        "Vantrel left out \"{}\", which the world doesn't need: you don't have permission to read it. To bring it "
        "along, run this and import again: {}",
        named, read_access_command(on_disk));
  }
  return fmt::format("Vantrel left out \"{}\", which the world doesn't need: it couldn't be read ({}).", named,
                     std::generic_category().message(error));
}

}  // namespace vantrel::supervisor::world_import
