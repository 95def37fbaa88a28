/*
 * Turns RFC 3339 text into whole UTC seconds and back. parseTimestamp reads the first 19
 * characters at fixed positions, then moves an index over an optional fraction and the required
 * zone, and accepts only when that index lands exactly on the end of the text. The helpers check
 * bounds themselves, so text that is too short fails a test instead of being read past its end.
 */
#include "admin/Timestamp.h"

#include <cstdio>

namespace hubrik::admin {

namespace {

// The value of `count` decimal digits at `at`, or -1 when any of them is not a digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool charAt(std::string_view text, std::size_t at, char expected) {
    return at < text.size() && text[at] == expected;
}

}  // namespace

std::optional<WallTime> parseTimestamp(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS, positions fixed.
    const int year = digitsAt(text, 0, 4);
    const int month = digitsAt(text, 5, 2);
    const int day = digitsAt(text, 8, 2);
    const int hour = digitsAt(text, 11, 2);
    const int minute = digitsAt(text, 14, 2);
    int second = digitsAt(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        !charAt(text, 4, '-') || !charAt(text, 7, '-') ||
        !(charAt(text, 10, 'T') || charAt(text, 10, 't')) || !charAt(text, 13, ':') ||
        !charAt(text, 16, ':')) {
        return std::nullopt;
    }
    // Month and day ranges are left to date.ok() below; here 60 seconds still passes.
    if (hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // Done for any minute, not only real leap seconds: 10:20:60 becomes 10:20:59.
    if (second == 60) {
        second = 59;
    }
    std::size_t at = 19;
    if (charAt(text, at, '.')) {
        ++at;
        const std::size_t firstDigit = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        // A point needs at least one digit after it, so 04:05:06.Z is refused.
        if (at == firstDigit) {
            return std::nullopt;
        }
    }
    int offsetMinutes = 0;
    if (charAt(text, at, 'Z') || charAt(text, at, 'z')) {
        ++at;
    } else if (charAt(text, at, '+') || charAt(text, at, '-')) {
        // The index is on the sign: in +01:30 the hours start one further, the colon is at three
        // and the minutes at four, six characters in all. The sign covers both parts, so -01:30
        // gives -90.
        const int offsetHours = digitsAt(text, at + 1, 2);
        const int offsetMins = digitsAt(text, at + 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMins < 0 || offsetMins > 59 ||
            !charAt(text, at + 3, ':')) {
            return std::nullopt;
        }
        offsetMinutes = (offsetHours * 60 + offsetMins) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Catches month 13 or day 0 as well as 2027-02-29, which sys_days would otherwise roll over
    // into 1 March.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Local time = UTC + offset, so UTC = local - offset.
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} -
           minutes{offsetMinutes};
}

std::string formatTimestamp(WallTime when) {
    using namespace std::chrono;
    // floor rounds towards the past, before 1970 too, so the remainder is never negative: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{when - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace hubrik::admin
