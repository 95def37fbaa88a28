// File: admin/Timestamp.h
// Wall-clock instants as the ban file writes them: RFC 3339 in UTC to the second,
// "2027-01-02T04:05:06Z". Reading also takes what a person editing the file may type: a
// lower-case "t" or "z", an offset instead of "Z" ("2027-01-02T05:05:06+01:00"), and a
// fraction of a second, which is dropped. A leap second ("...:60") reads as the second before.
//
// Pure functions: any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::admin {

using WallTime = std::chrono::sys_seconds;

/// None when `text` is not such a time stamp or names a day that does not exist.
[[nodiscard]] std::optional<WallTime> parseTimestamp(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SSZ". Years outside 0000-9999 are not written by this program: an
/// instant is a time stamp or an expiry at most ten years ahead.
[[nodiscard]] std::string formatTimestamp(WallTime when);

}  // namespace hubrik::admin
