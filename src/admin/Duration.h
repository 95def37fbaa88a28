// File: admin/Duration.h
// How long a ban lasts, as an operator types it: a positive whole number and one unit,
// "90s", "30m", "12h", "7d". Nothing else is taken: no fractions ("1.5h"), no sign ("-1m",
// "+5m"), no bare number ("10": seconds or minutes?), no zero ("0s": a ban that never was),
// no spaces, no mixed units ("1h30m"). At most kMaxDuration, so an expiry stays far inside
// what the clock and the ban file can write.
//
// Example:
//   const auto parsed = parseDuration("12h");   // parsed.value == 43200s, or parsed.error
//   formatDuration(std::chrono::hours{36});      // "36h"
//
// Pure functions: any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::admin {

/// Ten years of 365 days: longer than any ban is meant to last, short enough that now plus
/// it never overflows a time stamp.
inline constexpr std::chrono::seconds kMaxDuration = std::chrono::days{3650};

struct DurationParse {
    std::optional<std::chrono::seconds> value;  ///< set on success
    std::string error;  ///< set on failure, a phrase for "invalid duration 'X': <error>"
};

[[nodiscard]] DurationParse parseDuration(std::string_view text);

/// The largest of d, h, m, s that divides `duration` exactly ("7d", "90m", "3601s"), so
/// parseDuration gives the same value back. Zero and negative durations print as "0s".
[[nodiscard]] std::string formatDuration(std::chrono::seconds duration);

}  // namespace hubrik::admin
