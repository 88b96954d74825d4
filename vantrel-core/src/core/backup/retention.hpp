// How many snapshots of a server's backups the repository keeps: the counts that the
// product's web service states for the server's plan, which become restic's --keep-last,
// --keep-hourly and --keep-daily.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/json/record.hpp"

namespace vantrel::core::backup {

// An absent count keeps nothing by that rule; all three absent keep nothing at all.
struct Retention {
  std::optional<std::uint32_t> last;
  std::optional<std::uint32_t> hourly;
  std::optional<std::uint32_t> daily;

  friend bool operator==(const Retention&, const Retention&) = default;
};

// The record reader: an object ("last", "hourly", "daily", each a count or null) or an
// array of up to three counts in that order. Null and every other kind fail.
[[nodiscard]] json::Status read_value(const json::Node& node, Retention& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Retention& value);

// Reads the counts with a key given twice refused (a parsed value cannot repeat one).
[[nodiscard]] std::expected<Retention, json::ReadError> read_retention(const json::Node& node);

}  // namespace vantrel::core::backup
