#include "supervisor/restic/repository/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"

namespace vantrel::supervisor::restic {
namespace {

constexpr std::string_view kRetrying = " returned error, retrying after ";
constexpr std::string_view kSucceeded = " operation successful after ";
constexpr std::string_view kStoragePrefix = "The backup storage ";
// A reason longer than this is cut: it is read in a sentence, and the log has the whole.
constexpr std::size_t kReasonChars = 160;

// How Go words a connection that failed, in the order looked for: the first found in the
// error is its reason. Any of them means that no answer came from the repository.
constexpr std::array<std::string_view, 14> kConnectionFailures = {
    "no such host",
    "server misbehaving",
    "temporary failure in name resolution",
    "network is unreachable",
    "no route to host",
    "host is down",
    "connection refused",
    "connection reset by peer",
    "broken pipe",
    // HTTP/2's own check of a connection that stopped moving.
    "client connection lost",
    "tls handshake timeout",
    "i/o timeout",
    "timeout awaiting response headers",
    "unexpected eof",
};

// A Go duration as restic prints it ("808.188965ms", "2.172514271s", "1m2.5s", "500µs").
std::optional<std::chrono::milliseconds> parse_go_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double total_ms = 0.0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
    if (digits == 0) return std::nullopt;
    double number = 0.0;
    double scale = 0.0;  // 0 before the decimal point, then the place of the next digit
    for (const char c : text.substr(0, digits)) {
      if (c == '.') {
        if (scale != 0.0) return std::nullopt;
        scale = 0.1;
      } else if (scale == 0.0) {
        number = number * 10 + (c - '0');
      } else {
        number += (c - '0') * scale;
        scale /= 10;
      }
    }
    text.remove_prefix(digits);
    static constexpr std::array<std::pair<std::string_view, double>, 8> units = {{{"ns", 1e-6},
                                                                                  {"us", 1e-3},
                                                                                  {"\u00b5s", 1e-3},
                                                                                  {"\u03bcs", 1e-3},
                                                                                  {"ms", 1.0},
                                                                                  {"s", 1e3},
                                                                                  {"m", 60e3},
                                                                                  {"h", 3600e3}}};
    bool found = false;
    for (const auto& [unit, ms] : units) {
      // "m" must not take the "m" of "ms".
      if (!text.starts_with(unit) || (unit == "m" && text.starts_with("ms"))) continue;
      total_ms += number * ms;
      text.remove_prefix(unit.size());
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  if (!std::isfinite(total_ms) || total_ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(total_ms)));
}

// The error's last part, after its last ": ", without quotes around it.
std::string error_last_part(std::string_view error) {
  const std::size_t cut = error.rfind(": ");
  std::string_view part =
      core::unicode::trim_white_space(cut == std::string_view::npos ? error : error.substr(cut + 2));
  if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
  if (part.empty()) part = core::unicode::trim_white_space(error);
  return core::unicode::take_chars(part, kReasonChars);
}

std::string storage_named(std::string_view host) {
  return host.empty() ? std::string(kStoragePrefix.substr(0, kStoragePrefix.size() - 1))
                      : fmt::format("{}at {}", kStoragePrefix, host);
}

// Whole seconds, rounded up: "trying again in 1 s" for 808 ms.
std::int64_t whole_seconds_up(std::chrono::milliseconds delay) {
  const auto count = delay.count();
  return count <= 0 ? 0 : (count + 999) / 1000;
}

// " for 2 minutes"; nothing for a run that gave up at the first retry.
std::string for_duration(std::chrono::milliseconds waited) {
  const std::int64_t seconds = whole_seconds_up(waited);
  if (seconds == 0) return {};
  if (seconds >= 60 && seconds % 60 == 0) {
    const std::int64_t minutes = seconds / 60;
    return fmt::format(" for {} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  return fmt::format(" for {} second{}", seconds, seconds == 1 ? "" : "s");
}

// A rate in whole kilobytes a second, at least 1.
std::string kilobytes(std::uint64_t rate) { return core::grouped_decimal(std::max<std::uint64_t>(rate / 1000, 1)); }

}  // namespace

std::optional<ResticRetry> parse_restic_retry(std::string_view line) {
  const std::size_t at = line.find(kRetrying);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = line.substr(at + kRetrying.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const auto delay = parse_go_duration(rest.substr(0, colon));
  if (!delay) return std::nullopt;

  ResticRetry retry;
  retry.operation = std::string(line.substr(0, at));
  retry.delay = *delay;
  retry.error = std::string(core::unicode::trim_white_space(rest.substr(colon + 2)));
  const std::string lowered = core::unicode::to_ascii_lower(retry.error);
  for (const std::string_view failure : kConnectionFailures) {
    if (lowered.find(failure) == std::string::npos) continue;
    retry.unreachable = true;
    // Go's own words, as the error has them.
    retry.reason = retry.error.substr(lowered.find(failure), failure.size());
    break;
  }
  if (!retry.unreachable) {
    // A request cut off without an answer ends the error with a bare EOF.
    retry.reason = error_last_part(retry.error);
    retry.unreachable = retry.reason == "EOF";
  }
  const std::string reason = core::unicode::to_ascii_lower(retry.reason);
  retry.unanswered = reason == "eof" || reason == "unexpected eof" || reason == "timeout awaiting response headers";
  return retry;
}

std::optional<std::string_view> restic_retry_succeeded_operation(std::string_view line) {
  const std::size_t at = line.find(kSucceeded);
  if (at == std::string_view::npos || at == 0 || !line.ends_with(" retries")) return std::nullopt;
  return line.substr(0, at);
}

bool restic_retry_succeeded(std::string_view line) { return restic_retry_succeeded_operation(line).has_value(); }

std::string restic_repository_host(std::string_view repository) {
  std::string_view address = repository;
  if (address.size() >= 5 && core::unicode::equals_ascii_ignore_case(address.substr(0, 5), "rest:")) {
    address.remove_prefix(5);
  }
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find_first_of("/?#"));
  if (const std::size_t credentials = address.rfind('@'); credentials != std::string_view::npos) {
    address.remove_prefix(credentials + 1);
  }
  return core::unicode::to_valid_utf8(address);
}

std::string restic_retry_sentence(std::string_view host, const ResticRetry& retry) {
  return fmt::format("{} {}: {}; trying again in {} s.", storage_named(host),
                     retry.unreachable ? "cannot be reached yet" : "cannot be used yet", retry.reason,
                     std::max<std::int64_t>(1, whole_seconds_up(retry.delay)));
}

std::string restic_gave_up_sentence(std::string_view host, const ResticRetry& last, std::chrono::milliseconds waited) {
  if (last.unreachable) {
    return fmt::format("{} could not be reached{}: {}. Check this computer's internet connection and try again.",
                       storage_named(host), for_duration(waited), last.reason);
  }
  return fmt::format("{} kept failing{}: {}. Try again later.", storage_named(host), for_duration(waited), last.reason);
}

std::string restic_slow_sentence(std::string_view host, std::uint64_t sent, std::uint64_t came,
                                 std::chrono::milliseconds waited, bool answered, std::uint64_t rate) {
  constexpr std::string_view kCheck = "Check this computer's internet connection and try again.";
  if (!answered) {
    return fmt::format("{} could not be reached{}: it did not answer in that time. {}", storage_named(host),
                       for_duration(waited), kCheck);
  }
  const auto bytes = [](std::uint64_t count) {
    return count == 1 ? std::string("1 byte") : fmt::format("{} bytes", core::grouped_decimal(count));
  };
  if (sent != 0) {
    return fmt::format(
        "{} is too slow: restic waited on it{}, long enough for the {} sent to it to have reached it at {} kB a "
        "second. {}",
        storage_named(host), for_duration(waited), bytes(sent), kilobytes(rate), kCheck);
  }
  return fmt::format("{} is too slow: restic waited on it{}, and it answered {}. {}", storage_named(host),
                     for_duration(waited), came == 0 ? std::string("nothing") : "only " + bytes(came), kCheck);
}

std::string restic_transit_sentence(std::string_view host, std::uint64_t sent, std::uint64_t rate) {
  return fmt::format(
      "{} has not confirmed yet the {} bytes that went out towards it: something on the way may still be passing "
      "them on. The backup waits as long as they could still be reaching it at {} kB a second.",
      storage_named(host), core::grouped_decimal(sent), kilobytes(rate));
}

std::string restic_lock_left_sentence(std::string_view host) {
  return fmt::format(
      "{} may still hold this computer's lock from the run that was given up: other computers take it for one in "
      "use for up to 30 minutes, and the next backup from this computer removes it.",
      storage_named(host));
}

bool restic_retry_text(std::string_view text) { return text.starts_with(kStoragePrefix); }

}  // namespace vantrel::supervisor::restic
