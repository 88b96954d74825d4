#include "supervisor/world_import/refusals.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "supervisor/world_import/pick/listing.hpp"
#include "supervisor/world_import/pick/unreadable.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

wi::ImportRefusal staging_refusal(wi::ImportRefusalCode code, std::string_view message) {
  return wi::ImportRefusal{code, std::string(message)};
}

bool is_permission(int error) { return error == EACCES || error == EPERM; }

bool is_out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

wi::ImportRefusal pick_unreadable() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Vantrel couldn't read what you picked. Check it's still there and try again.");
}

wi::ImportRefusal read_failure(int error) {
  return is_out_of_descriptors(error) ? out_of_descriptors_error() : pick_unreadable();
}

wi::ImportRefusal unreachable_pick_error(std::string_view source) {
  const fs::path picked = absolute_path(source);
  struct stat status {};
  const bool link = ::lstat(picked.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  const ClosedPlace closed = closed_on_the_way(picked);
  if (!closed.on_the_way) {
    return staging_refusal(wi::ImportRefusalCode::read_failed,
                           "Vantrel can't reach what you picked: you don't have permission to open a folder above "
                           "it. Copy the world into a folder of yours and pick the copy.");
  }
  const Unreadable way{"", closed.path, Unreadable::Kind::folder, link, Need::pass};
  const std::string advice = opening_advice(std::span(&way, 1));
  if (link) {
    return staging_refusal(wi::ImportRefusalCode::read_failed,
                           fmt::format("Vantrel can't reach what the link you picked leads to: you don't have "
                                       "permission to go through the folder \"{}\" on the way. To let yourself "
                                       "reach it, {}",
                                       core::unicode::to_valid_utf8(closed.path.native()), advice));
  }
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         fmt::format("Vantrel can't reach what you picked: you don't have permission to go through "
                                     "the folder \"{}\" above it. To let yourself reach it, {}",
                                     core::unicode::to_valid_utf8(closed.path.native()), advice));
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

wi::ImportRefusal out_of_descriptors_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Vantrel couldn't open one more file: it reached the limit of files a program may have open "
                         "at once (ulimit -n shows it). Raise that limit, or close programs that hold many files "
                         "open, and try again.");
}

wi::ImportRefusal stage_changed_error() {
  return staging_refusal(wi::ImportRefusalCode::read_failed,
                         "Something else changed the staging folder while Vantrel was saving the world into it (a "
                         "folder or file Vantrel made there was moved, replaced or added to), so Vantrel stopped and "
                         "took back what it had made. Make sure no other program uses that folder, and try again.");
}

wi::ImportRefusal save_failure(int error) {
  if (is_out_of_descriptors(error)) return out_of_descriptors_error();
  if (error == kStageChanged) return stage_changed_error();
  return copy_unsaved();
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
  if (!is_permission(error)) return read_failure(error);
  const Unreadable item = unreadable_at(std::string(shown), on_disk);
  return unreadable_refusal(std::span(&item, 1));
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

std::string unreadable_copy_note(const Unreadable& item) {
  return fmt::format(
      "Vantrel left out \"{}\", which the world doesn't need: you don't have permission to read it. To bring it "
      "along, {}",
      item.path, opening_advice(std::span(&item, 1)));
}

std::string unreadable_copy_note(const fs::path& on_disk, std::string_view shown, int error) {
  const std::string named =
      shown.empty() ? core::unicode::to_valid_utf8(on_disk.filename().native()) : std::string(shown);
  if (is_permission(error)) {
    Unreadable item = unreadable_at(std::string(shown), on_disk);
    item.path = named;
    return unreadable_copy_note(item);
  }
  return fmt::format("Vantrel left out \"{}\", which the world doesn't need: it couldn't be read ({}).", named,
                     std::generic_category().message(error));
}

}  // namespace vantrel::supervisor::world_import
