#include "core/minecraft/release_time.hpp"

namespace vantrel::core::minecraft {
namespace {

// A fixed-width field: an optional leading sign, then ASCII digits only.
std::optional<std::int64_t> release_time_field(std::string_view field) {
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian day number counted from 1970-01-01, with the year begun in March so
// that the leap day comes last.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t shifted_month = month < 3 ? month + 9 : month - 3;
  if (month < 3) --year;
  const std::int64_t era = floor_divide(year, 400);
  const std::int64_t year_of_era = year - 400 * era;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return 146097 * era + day_of_era - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_release_time(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
  auto year = release_time_field(text.substr(0, 4));
  auto month = release_time_field(text.substr(5, 2));
  auto day = release_time_field(text.substr(8, 2));
  auto hour = release_time_field(text.substr(11, 2));
  auto minute = release_time_field(text.substr(14, 2));
  auto second = release_time_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::int64_t offset = 0;
  const std::string_view rest = text.substr(19);
  if (!rest.empty() && rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-')) return std::nullopt;
    for (char c : rest) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    auto offset_hours = release_time_field(rest.substr(1, 2));
    auto offset_minutes = release_time_field(rest.substr(4, 2));
    if (!offset_hours || !offset_minutes) return std::nullopt;
    offset = 3600 * *offset_hours + 60 * *offset_minutes;
    if (rest[0] == '-') offset = -offset;
  }
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return 86400 * days + 3600 * *hour + 60 * *minute + *second - offset;
}

}  // namespace vantrel::core::minecraft
