#include "core/text/time_stamp.hpp"

#include <fmt/format.h>

namespace vantrel::core {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since the epoch to a proleptic Gregorian date, counting years from 1 March so
// that the leap day falls at the end of the counted year.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  return {month <= 2 ? year + 1 : year, month, day};
}

}  // namespace

std::string format_utc_timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) {
    seconds = 0;
    nanoseconds = 0;
  }
  const std::uint32_t millis = nanoseconds / 1'000'000;
  std::int64_t days = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  const CivilDate date = civil_from_days(days);
  const std::int64_t hour = second_of_day / 3'600;
  const std::int64_t minute = (second_of_day - hour * 3'600) / 60;
  const std::int64_t second = second_of_day % 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, hour, minute,
                     second, millis);
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return format_utc_timestamp(0, 0);
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return format_utc_timestamp(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace vantrel::core
