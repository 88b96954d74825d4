// The checks an importer's plan passes before anything is written: every copy from a listed
// entry to a safe place of its own, no more than the largest world, and instructions that
// can be carried out safely when the world is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/engine/import/importer.hpp"

namespace vantrel::supervisor::world_import {

inline constexpr std::uint64_t kLargestWorldBytes = 4294967296;  // exactly 4 GiB still stages

// A copy of the plan, with the size its entry was listed with.
struct CheckedCopy {
  const core::engine::world_import::FileCopy* copy = nullptr;
  std::uint64_t listed_size = 0;
};

// The plan's copies in order, or the refusal of the first check it fails.
[[nodiscard]] std::expected<std::vector<CheckedCopy>, core::engine::world_import::ImportRefusal> check_plan(
    const core::engine::world_import::StagePlan& plan, const core::engine::world_import::WorldPick& pick);

}  // namespace vantrel::supervisor::world_import
