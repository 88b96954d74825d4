#include "supervisor/world_import/stage_world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/byte_count.hpp"
#include "supervisor/world_import/file_copy.hpp"
#include "supervisor/world_import/pick/listing.hpp"
#include "supervisor/world_import/pick/reading.hpp"
#include "supervisor/world_import/pick/zip_pick.hpp"
#include "supervisor/world_import/plan_check.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "supervisor/world_import/staged_record.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

// Copies every checked file into the staging folder's `files/`, then writes the record. A
// copy the world is whole without that cannot be opened is left out, named in `notes`.
std::optional<wi::ImportRefusal> copy_world(const PickSource& source, int picked_fd, StageWrites& writes,
                                            const std::vector<CheckedCopy>& copies, const wi::Staged& record,
                                            CopyProgress& progress, std::vector<std::string>& notes) {
  OpenZip archive;
  if (source.kind == PickSource::Kind::zip) {
    std::optional<FileIdentity> identity = source.zip_identity;
    auto opened = open_picked_zip(source.path, identity);
    if (!opened) return pick_unreadable();
    archive = std::move(*opened);
  }
  std::vector<char> buffer(kPickCopyChunk, '\0');
  if (!writes.open()) return copy_unsaved();

  for (const CheckedCopy& checked : copies) {
    const wi::FileCopy& copy = *checked.copy;
    progress.since_report = 0;

    // The picked file first: one the world is whole without is left out before anything
    // is made for it.
    unique_fd in;
    if (source.kind != PickSource::Kind::zip) {
      auto opened = open_pick_file(source, picked_fd, copy.from);
      if (!opened) {
        const EntryName name = entry_name(source, copy.from);
        if (!copy.optional) return unreadable_error(name.on_disk, name.shown, opened.error());
        notes.push_back(unreadable_copy_note(name.on_disk, name.shown, opened.error()));
        progress.total -= std::min(progress.total, checked.listed_size);
        continue;
      }
      in = std::move(*opened);
    }
    auto created = writes.create_file(copy.to);
    if (!created) return copy_unsaved();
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
        }
      }
    }
    // A failed copy's file goes with the rest of the staging.
    if (!failed && ::close(out.release()) != 0) failed = copy_unsaved();
    if (failed) return failed;
    emit_progress(progress);
  }

  if (!writes.write_record(write_staged_record(record))) return copy_unsaved();
  return std::nullopt;
}

}  // namespace

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          const fs::path& stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers) {
  return stage_world(descriptor, source, open_staging_folder(stage), options, emit, importers);
}

StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                          StagingFolder stage, const wi::ImportOptions& options, const wi::EmitImportEvent& emit,
                          std::span<const wi::WorldImporter> importers) {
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

  wi::StagePlan plan;
  for (int calls = 0;;) {
    wi::ImportOutcome outcome = importer->import_world(pick, options);
    if (auto* refuse = std::get_if<wi::import_outcome::Refuse>(&outcome)) {
      return with_left_out_told(pick_source, std::move(refuse->refusal));
    }
    if (auto* choose = std::get_if<wi::import_outcome::Choose>(&outcome)) return std::move(choose->candidates);
    if (auto* staged = std::get_if<wi::import_outcome::Stage>(&outcome)) {
      plan = std::move(staged->plan);
      break;
    }
    const auto& requests = std::get<wi::import_outcome::NeedFiles>(outcome).requests;
    if (auto refused = serve_file_requests(pick_source, picked_fd.get(), requests, pick)) return std::move(*refused);
    if (++calls == kMostImporterCalls) return world_unclear_error();
  }

  auto checked = check_plan(plan, pick);
  if (!checked) return with_left_out_told(pick_source, std::move(checked.error()));

  CopyProgress progress;
  progress.emit = &emit;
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
  if (auto failed = copy_world(pick_source, picked_fd.get(), writes, *checked, record, progress, left_out_copies)) {
    writes.roll_back();
    return std::move(*failed);
  }
  plan.warnings.insert(plan.warnings.end(), pick_source.left_out.begin(), pick_source.left_out.end());
  plan.warnings.insert(plan.warnings.end(), left_out_copies.begin(), left_out_copies.end());
  return plan;
}

}  // namespace vantrel::supervisor::world_import
