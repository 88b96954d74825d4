#include "supervisor/world_import/stage_world.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/byte_count.hpp"
#include "supervisor/world_import/file_copy.hpp"
#include "supervisor/world_import/pick/listing.hpp"
#include "supervisor/world_import/pick/reading.hpp"
#include "supervisor/world_import/pick/unreadable.hpp"
#include "supervisor/world_import/pick/zip_pick.hpp"
#include "supervisor/world_import/plan_check.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "supervisor/world_import/staged_record.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

// Files from this size on are sent on to the disk as soon as they are copied.
constexpr std::uint64_t kEarlyWriteback = 1024 * 1024;

// The things in `source.unreadable` whose stand-ins `copies` take, optional ones or not.
std::vector<Unreadable> taken_unseen(const PickSource& source, const std::vector<CheckedCopy>& copies, bool optional) {
  std::vector<Unreadable> taken;
  for (const CheckedCopy& checked : copies) {
    if (checked.copy->optional != optional) continue;
    if (auto unseen = source.unseen.find(checked.copy->from); unseen != source.unseen.end()) {
      taken.push_back(source.unreadable[unseen->second]);
    }
  }
  return taken;
}

// The sources of `copies` from `first` on, by their paths.
std::vector<std::string> sources_from(const std::vector<CheckedCopy>& copies, std::size_t first) {
  std::vector<std::string> paths;
  for (std::size_t i = first; i < copies.size(); ++i) paths.push_back(copies[i].copy->from);
  return paths;
}

// Copies every checked file into the staging folder's `files/`, then writes the record. A
// copy the world is whole without that cannot be opened is left out, named in `notes`; one
// it needs that this user may not read refuses the staging, naming with it every other
// copy they may not read. A stop asked for through `progress` ends it between chunks with
// a refusal the caller tells apart by the stop.
std::optional<wi::ImportRefusal> copy_world(const PickSource& source, int picked_fd, StageWrites& writes,
                                            const std::vector<CheckedCopy>& copies, const wi::Staged& record,
                                            CopyProgress& progress, std::vector<std::string>& notes) {
  OpenZip archive;
  if (source.kind == PickSource::Kind::zip) {
    std::optional<FileIdentity> identity = source.zip_identity;
    auto opened = open_picked_zip(source.path, identity);
    if (!opened) return std::move(opened.error());
    archive = std::move(*opened);
  }
  std::vector<char> buffer(kPickCopyChunk, '\0');
  if (auto opened = writes.open(); !opened) return save_failure(opened.error());
  PickFolderWay way;  // the picked folders down to the file copied last

  std::vector<Unreadable> left_out;  // optional copies this user may not read
  for (std::size_t index = 0; index < copies.size(); ++index) {
    const CheckedCopy& checked = copies[index];
    const wi::FileCopy& copy = *checked.copy;
    progress.since_report = 0;
    if (progress.stopped()) return copy_unsaved();

    // A stand-in for what this user may not look into is never opened; one the world needs
    // was refused before anything was written.
    if (auto unseen = source.unseen.find(copy.from); unseen != source.unseen.end()) {
      const Unreadable& item = source.unreadable[unseen->second];
      left_out.push_back(item);
      notes.push_back(unreadable_copy_note(item));
      continue;
    }
    // The picked file first: one the world is whole without is left out before anything
    // is made for it.
    unique_fd in;
    if (source.kind != PickSource::Kind::zip) {
      auto opened = open_pick_file(source, picked_fd, copy.from, way);
      if (!opened) {
        if (is_out_of_descriptors(opened.error())) return out_of_descriptors_error();
        const EntryName name = entry_name(source, copy.from);
        if (!copy.optional && is_permission(opened.error())) {
          std::vector<Unreadable> unreadable = unopenable_entries(source, picked_fd, sources_from(copies, index));
          unreadable.insert(unreadable.end(), left_out.begin(), left_out.end());
          const std::vector<Unreadable> unseen = taken_unseen(source, copies, true);
          unreadable.insert(unreadable.end(), unseen.begin(), unseen.end());
          // Opened a moment ago but not now: named all the same.
          if (unreadable.empty()) return unreadable_error(name.on_disk, name.shown, opened.error());
          return unreadable_pick_refusal(std::move(unreadable));
        }
        if (!copy.optional) return unreadable_error(name.on_disk, name.shown, opened.error());
        if (is_permission(opened.error())) {
          std::vector<Unreadable> unreadable = unopenable_entries(source, picked_fd, std::vector{copy.from});
          left_out.insert(left_out.end(), unreadable.begin(), unreadable.end());
        }
        notes.push_back(unreadable_copy_note(name.on_disk, name.shown, opened.error()));
        progress.total -= std::min(progress.total, checked.listed_size);
        continue;
      }
      in = std::move(*opened);
    }
    auto created = writes.create_file(copy.to);
    if (!created) return save_failure(created.error());
    unique_fd out = std::move(*created);

    std::optional<wi::ImportRefusal> failed;
    if (source.kind == PickSource::Kind::zip) {
      failed = copy_zip_entry(archive.get(), source, copy.from, out.get(), checked.listed_size, buffer, progress);
    } else {
      auto copied =
          copy_picked_file_keeping_holes(in.get(), out.get(), growth_allowance(checked.listed_size), buffer, progress);
      if (!copied) {
        switch (copied.error()) {
          case CopyFailure::read: failed = pick_unreadable(); break;
          case CopyFailure::too_large: failed = file_grew_error(); break;
          case CopyFailure::write: failed = copy_unsaved(); break;
          case CopyFailure::stopped: failed = copy_unsaved(); break;
        }
      }
    }
    // A large file sets out for the disk now, while the next ones are copied, so that the
    // one flush at the end waits for less; it is not waited for here.
    if (!failed && checked.listed_size >= kEarlyWriteback) {
      (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // A failed copy's file goes with the rest of the staging.
    if (!failed && ::close(out.release()) != 0) failed = copy_unsaved();
    if (failed) return failed;
    emit_progress(progress);
  }

  // The world is on the disk before the record says it is whole: the record is written
  // beside it unnamed, and one flush puts both there before it is given its name. A stop
  // that comes while they are put there still takes them back.
  if (auto written = writes.write_record(write_staged_record(record)); !written) return save_failure(written.error());
  if (auto durable = writes.make_durable(); !durable) return save_failure(durable.error());
  if (progress.stopped()) return copy_unsaved();
  if (auto placed = writes.place_record(); !placed) return save_failure(placed.error());
  return std::nullopt;
}

}  // namespace

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          const fs::path& stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers, StagingStop* stop) {
  return stage_world(descriptor, source, open_staging_folder(stage), options, emit, importers, stop);
}

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          StagingFolder stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers, StagingStop* stop) {
  const wi::WorldImporter* importer = wi::find_world_importer(importers, descriptor.id);
  if (importer == nullptr) {
    return staging_refusal(wi::ImportRefusalCode::no_importer,
                           fmt::format("Vantrel can't import worlds for {} yet.",
                                       descriptor.name.empty() ? descriptor.id : descriptor.name));
  }

  auto listed = list_pick(source, stage.holding);
  if (!listed) return std::move(listed.error());
  const PickSource& pick_source = listed->source;
  wi::WorldPick& pick = listed->pick;
  const unique_fd& picked_fd = listed->folder;

  // What the importer asked for that this user may not read: it was shown no bytes of it,
  // and goes on to say what else the world needs, as far as it can tell without them. The
  // staging is refused with all of that; where the importer cannot tell, with the folders
  // this user may not look into, opened only to be looked into.
  std::vector<Unreadable> unread;
  const auto closed_folders = [&pick_source] {
    std::vector<Unreadable> folders;
    for (const Unreadable& item : pick_source.unreadable) {
      if (item.need != Need::read) folders.push_back(item);
    }
    return folders;
  };
  const auto unread_refusal = [&unread](std::vector<Unreadable> also) {
    also.insert(also.end(), unread.begin(), unread.end());
    return unreadable_pick_refusal(std::move(also));
  };
  wi::StagePlan plan;
  for (int calls = 0;;) {
    wi::ImportOutcome outcome = importer->import_world(pick, options);
    if (auto* refuse = std::get_if<wi::import_outcome::Refuse>(&outcome)) {
      if (!unread.empty()) return unread_refusal(closed_folders());
      // What this user may not look into may have been the world.
      if (refuse->refusal.code == wi::ImportRefusalCode::no_world && !pick_source.unreadable.empty()) {
        wi::ImportRefusal unreadable = unreadable_pick_refusal(pick_source.unreadable);
        for (const std::string& note : pick_source.left_out) unreadable.message += " " + note;
        return unreadable;
      }
      return with_left_out_told(pick_source, std::move(refuse->refusal));
    }
    if (auto* choose = std::get_if<wi::import_outcome::Choose>(&outcome)) {
      if (!unread.empty()) return unread_refusal(closed_folders());
      return std::move(choose->candidates);
    }
    if (auto* staged = std::get_if<wi::import_outcome::Stage>(&outcome)) {
      plan = std::move(staged->plan);
      break;
    }
    const auto& requests = std::get<wi::import_outcome::NeedFiles>(outcome).requests;
    if (auto refused = serve_file_requests(pick_source, picked_fd.get(), requests, pick, unread)) {
      return std::move(*refused);
    }
    if (++calls == kMostImporterCalls) return unread.empty() ? world_unclear_error() : unread_refusal(closed_folders());
  }

  auto checked = check_plan(plan, pick);
  if (!checked) {
    if (!unread.empty()) return unread_refusal(closed_folders());
    return with_left_out_told(pick_source, std::move(checked.error()));
  }
  // What this user may not read and the world needs refuses it before anything is written,
  // with every file of the world they may not read.
  if (std::vector<Unreadable> needed = taken_unseen(pick_source, *checked, false); !needed.empty() || !unread.empty()) {
    std::vector<Unreadable> files = unopenable_entries(pick_source, picked_fd.get(), sources_from(*checked, 0));
    needed.insert(needed.end(), files.begin(), files.end());
    return unread_refusal(std::move(needed));
  }

  // Nothing was written so far: a stop asked for before this ends the process.
  if (stop != nullptr && !stop->begin_writes()) return StagingStopped{};
  CopyProgress progress;
  progress.emit = &emit;
  progress.stop = stop;
  for (const CheckedCopy& copy : *checked) progress.total = saturating_add(progress.total, copy.listed_size);
  emit_progress(progress);

  const wi::Staged record{
      .format = wi::kStagedFormat,
      .game = descriptor.id,
      .world = plan.world,
      .present = plan.present,
      .ini = plan.ini,
      .json = plan.json,
  };
  StageWrites writes(stage);
  std::vector<std::string> left_out_copies;
  auto failed = copy_world(pick_source, picked_fd.get(), writes, *checked, record, progress, left_out_copies);
  const bool taken_back = failed ? writes.roll_back() : true;
  if (stop != nullptr) stop->end_writes();
  if (failed && progress.stopped()) return StagingStopped{taken_back};
  if (failed) return std::move(*failed);
  plan.warnings.insert(plan.warnings.end(), pick_source.left_out.begin(), pick_source.left_out.end());
  // What this user may not look into and no copy takes: the world does not need it.
  std::vector<bool> taken(pick_source.unreadable.size(), false);
  for (const CheckedCopy& copy : *checked) {
    if (auto unseen = pick_source.unseen.find(copy.copy->from); unseen != pick_source.unseen.end()) {
      taken[unseen->second] = true;
    }
  }
  std::vector<Unreadable> unneeded;
  for (std::size_t index = 0; index < taken.size(); ++index) {
    if (!taken[index]) unneeded.push_back(pick_source.unreadable[index]);
  }
  if (!unneeded.empty()) plan.warnings.push_back(unneeded_unreadable_note(unneeded));
  plan.warnings.insert(plan.warnings.end(), left_out_copies.begin(), left_out_copies.end());
  return plan;
}

}  // namespace vantrel::supervisor::world_import
