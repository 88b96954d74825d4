// The sentences with which staging refuses a pick, a plan or a copy, each beside its code,
// and the command that lets the player read what they may not.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/engine/import/importer.hpp"

namespace vantrel::supervisor::world_import {

[[nodiscard]] core::engine::world_import::ImportRefusal staging_refusal(
    core::engine::world_import::ImportRefusalCode code, std::string_view message);

// Whether an errno says this user may not open or read something.
[[nodiscard]] bool is_permission(int error);
// Whether an errno says this process may open no more files (or the system none).
[[nodiscard]] bool is_out_of_descriptors(int error);

// The errno with which a write into the staging folder tells that something else changed
// the folder meanwhile: what it made was not there as made, or a name it was to make was
// taken.
inline constexpr int kStageChanged = ESTALE;

// What was picked, or a file of it, cannot be read (the read message).
[[nodiscard]] core::engine::world_import::ImportRefusal pick_unreadable();
// The same for a failure with `error` (errno): the want of descriptors is told as such.
[[nodiscard]] core::engine::world_import::ImportRefusal read_failure(int error);
// What was picked at `source` lies below a folder this user may not go through, named with
// the command that lets them (a picked link is named as one).
[[nodiscard]] core::engine::world_import::ImportRefusal unreachable_pick_error(std::string_view source);
// The picked file begins as a zip does but is no zip that can be read.
[[nodiscard]] core::engine::world_import::ImportRefusal zip_unopenable_error();
// The importer still asked for files on its last call.
[[nodiscard]] core::engine::world_import::ImportRefusal world_unclear_error();
// The plan copies nothing.
[[nodiscard]] core::engine::world_import::ImportRefusal nothing_to_copy_error();
// The plan copies more than the largest world.
[[nodiscard]] core::engine::world_import::ImportRefusal world_too_large_error();
// A file grew past its allowance while it was copied.
[[nodiscard]] core::engine::world_import::ImportRefusal file_grew_error();
// The copy of the world could not be written on this computer.
[[nodiscard]] core::engine::world_import::ImportRefusal copy_unsaved();
// This process could open no more files.
[[nodiscard]] core::engine::world_import::ImportRefusal out_of_descriptors_error();
// Something else changed the staging folder while it was written into.
[[nodiscard]] core::engine::world_import::ImportRefusal stage_changed_error();
// Why writing the staging folder failed with `error` (errno, or kStageChanged): the want
// of descriptors and a folder changed meanwhile are told as such, anything else with the
// save message.
[[nodiscard]] core::engine::world_import::ImportRefusal save_failure(int error);
// A zip entry could not be read to its end, its checksum found wrong among the reasons.
[[nodiscard]] core::engine::world_import::ImportRefusal zip_entry_damaged_error();

[[nodiscard]] core::engine::world_import::ImportRefusal too_many_files_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unsafe_zip_name_error();
[[nodiscard]] core::engine::world_import::ImportRefusal file_and_folder_zip_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unsafe_world_file_error();
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_link_error(std::string_view link, int error);
[[nodiscard]] core::engine::world_import::ImportRefusal link_loop_error(std::string_view link);
// The staging folder lies in what was picked (`link` empty) or in a folder that the link
// `link` in it leads to.
[[nodiscard]] core::engine::world_import::ImportRefusal stage_inside_pick_error(std::string_view link);
// The listing of a folder pick read more names than it may.
[[nodiscard]] core::engine::world_import::ImportRefusal too_many_names_error();
// What the player picked (`shown` empty), or the entry `shown` of it, at `on_disk`, could
// not be opened or read with `error`: a matter of permission is named with the command
// that lets this user read it; anything else is the read message (or the want of
// descriptors).
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_error(const std::filesystem::path& on_disk,
                                                                         std::string_view shown, int error);

// The note that a copy the world is whole without, the entry `shown` at `on_disk` (the
// picked file itself when `shown` is empty), was left out since it could not be read.
[[nodiscard]] std::string unreadable_copy_note(const std::filesystem::path& on_disk, std::string_view shown, int error);
// The same for a stand-in of what this user may not look into.
struct Unreadable;
[[nodiscard]] std::string unreadable_copy_note(const Unreadable& item);

}  // namespace vantrel::supervisor::world_import
